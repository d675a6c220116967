# Having a conftest here puts this directory on sys.path, so that every
# suite imports the shared helpers as the package support (support.graphs,
# support.builds, ...).
