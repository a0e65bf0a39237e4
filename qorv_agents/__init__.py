"""qorv_agents provides modules and classes for managing and executing agents within generative-AI applications."""
