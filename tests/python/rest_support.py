"""Loader of the REST transport's test-only hooks (no pytest import: child interpreters use it too)."""

import importlib.machinery
import importlib.util
import sys


def load_rest_testing():
    import kavelo_cloud

    name = "_kavelo_rest_testing"
    if name not in sys.modules:
        loader = importlib.machinery.ExtensionFileLoader(name, kavelo_cloud.__file__)
        spec = importlib.util.spec_from_file_location(name, kavelo_cloud.__file__, loader=loader)
        module = importlib.util.module_from_spec(spec)
        loader.exec_module(module)
        sys.modules[name] = module
    return sys.modules[name]
