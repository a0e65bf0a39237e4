"""Generic constants of the library."""

import os

# Root directory of the installed package.
BASE_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_AGENT_TIMEOUT = 120
LAST_N_CHATS = 10
MAX_MEMORY_TOKENS = 32000
