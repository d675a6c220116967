"""What NetworkX shows about the varkel backend (the networkx.backend_info
entry point).  Nothing here imports NetworkX or varkel's compiled modules."""

from __future__ import annotations

from typing import Any


def get_info() -> dict[str, Any]:
    return {
        "backend_name": "varkel",
        "project": "varkel",
        "package": "varkel",
        "url": None,
        "short_summary": "PageRank by power iteration in C++, bit for bit reproducible.",
        "default_config": {},
        "functions": {
            "pagerank": {
                "additional_docs": (
                    "The same parameters, defaults and convergence test (L1 change below "
                    "N * tol) as NetworkX; a weight that is not a finite number, or a "
                    "negative out-weight total, raises ValueError."),
            },
        },
    }
