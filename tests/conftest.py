# Having a conftest here puts this directory on sys.path, so that every
# suite can import the shared helpers (graph_builder).
