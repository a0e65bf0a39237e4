"""qorv_core layer."""
