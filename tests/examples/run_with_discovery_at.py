"""Run an example client as its main module with its fixed discovery URL replaced.

Arguments: the client's module name, the URL it discovers at, the URL to discover at instead.
Only the address changes; the client runs as `python -m` would run it.
"""

import runpy
import sys

from qorv_agents.agent import types

module_name, fixed_url, test_url = sys.argv[1:4]
client_config = types.A2AClientConfig


def redirected_config(*args, discovery_urls=None, **kwargs):
    urls = [test_url if url == fixed_url else url for url in discovery_urls or []]
    return client_config(*args, discovery_urls=urls, **kwargs)


types.A2AClientConfig = redirected_config
sys.argv = [module_name]
runpy.run_module(module_name, run_name="__main__", alter_sys=True)
