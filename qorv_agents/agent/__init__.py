"""Agents: the interface, the base agent and the agent kinds."""
