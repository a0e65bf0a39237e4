"""qorv_tools layer."""
