import sys
from pathlib import Path

# The benchmark driver's modules live in bench/, not in the package.
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
