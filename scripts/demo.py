"""The main job: import the client and show what it knows about its environment."""

import kavelo_cloud

print("kavelo_cloud imported; exports:", len(getattr(kavelo_cloud, "__all__", [])), "names")
