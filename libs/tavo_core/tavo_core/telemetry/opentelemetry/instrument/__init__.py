"""Instrumentors that put spans around code."""
