"""tavo_core layer."""
