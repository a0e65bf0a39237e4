"""Run the telemetry web application example's main block with its fixed server port replaced.

Arguments: the program's module name, the port to serve and request on instead. A set-up failure
ends it in one line, as when it is started with `python -m`. The module is loaded
under its own name (as the server loads it by its import path), then its `main` runs.
"""

import importlib
import sys

from qorv_agents.examples.failures import report_setup_failures

module_name, port = sys.argv[1], int(sys.argv[2])
report_setup_failures()  # as the program started with `python -m` has it
program = importlib.import_module(module_name)
program.SERVER_PORT = port
program.BASE_URL = f"http://{program.SERVER_HOST}:{port}"
sys.argv = [module_name]
program.main()
