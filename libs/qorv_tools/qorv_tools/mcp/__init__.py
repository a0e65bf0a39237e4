"""Model Context Protocol support."""
