"""Logging helpers of the platform core."""
