"""Every test runs against the built-in demo node, on a working copy of
its database in a temporary state directory, with no configuration file
in reach. Set before pvn loads the library, which reads them once."""
import os
import sys
import tempfile

if os.environ.get("PVN_LIBRARY"):
    os.environ["PVN_LIBRARY"] = os.path.abspath(os.environ["PVN_LIBRARY"])
_home = tempfile.mkdtemp(prefix="pvn-python-test-")
for _name in ("PVN_CONFIG", "PVN_NLSPATH", "PVN_LOCALDB", "PVN_REMOTEDB"):
    os.environ.pop(_name, None)
os.environ["HOME"] = _home
os.environ["XDG_STATE_HOME"] = os.path.join(_home, "state")
os.environ["XDG_CONFIG_HOME"] = os.path.join(_home, "config")
os.chdir(_home)

# The package from this source tree unless an installed one is asked for.
if os.environ.get("PVN_PYTHON_INSTALLED") != "1":
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
