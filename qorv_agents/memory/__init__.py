"""Chat memories: `BaseMemory` in `qorv_agents.memory.base`, `SimpleMemory` in `qorv_agents.memory.simple_memory`."""
