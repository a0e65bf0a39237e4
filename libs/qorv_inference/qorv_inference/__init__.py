"""Model invocation: one invoker interface over several model providers."""

from qorv_inference.schema import ModelId, ModelProvider

__all__ = ["ModelId", "ModelProvider"]
