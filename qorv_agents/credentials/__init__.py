"""Credential lookup for language models; see qorv_agents.credentials.manager."""
