"""The main job for now: import the installed client and show the version record it probed at import."""

import importlib.metadata

import kavelo_cloud

print(f"kavelo_cloud {importlib.metadata.version('kavelo_cloud')} imported from {kavelo_cloud.__file__}")
print("version record:")
print(f"  host library (kavelo): {kavelo_cloud.kavelo_version()}")
print(f"  client (kavelo_cloud): {importlib.metadata.version('kavelo_cloud')}")
print(f"  interpreter:           {kavelo_cloud.python_version()}")
print(f"exports {len(kavelo_cloud.__all__)} names: {', '.join(kavelo_cloud.__all__)}")
