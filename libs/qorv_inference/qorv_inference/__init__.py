"""Model invocation: one invoker interface over several model providers."""

from qorv_inference.schema import (
    LMOutput,
    ModelId,
    ModelProvider,
    MultimodalOutput,
    MultimodalPrompt,
    PromptRole,
    TokenUsage,
    ToolCall,
    ToolResult,
)

__all__ = [
    "LMOutput",
    "ModelId",
    "ModelProvider",
    "MultimodalOutput",
    "MultimodalPrompt",
    "PromptRole",
    "TokenUsage",
    "ToolCall",
    "ToolResult",
]
