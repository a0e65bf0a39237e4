"""qorv_inference layer."""
