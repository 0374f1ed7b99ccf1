# The kit's pytest plugin: the fixture mixnet. (Installed, the package loads it by itself;
# this line makes a checkout with PYTHONPATH=python work the same.)
pytest_plugins = ["localclient.plugin"]
