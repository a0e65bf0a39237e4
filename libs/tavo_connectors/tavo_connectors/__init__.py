"""tavo_connectors layer."""
