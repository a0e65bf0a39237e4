"""A currency exchange tool that reads its tenant settings per run (per request or agent default)."""

import asyncio
import hmac
import math
import os
from typing import TYPE_CHECKING, Any, Union

from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from langgraph.types import Command
from pydantic import BaseModel, Field, ValidationError
from pydantic_core import PydanticCustomError

# Demonstration tenants: rate applied to amounts given in USD.
TENANT_RATES = {"premium_corp": 0.85, "standard_business": 1.5}
# The tenants' rates convert between these two codes only.
KNOWN_CURRENCIES = ("EUR", "USD")

# Sample access keys of the demonstration tenants. Each can be replaced without touching the code
# through the environment variable CURRENCY_EXCHANGE_AUTH_KEY_<TENANT ID IN UPPER CASE>.
DEFAULT_TENANT_AUTH_KEYS = {"premium_corp": "vip_access_4821", "standard_business": "basic_pass_code7"}
AUTH_KEY_ENV_PREFIX = "CURRENCY_EXCHANGE_AUTH_KEY_"


def _tenant_auth_keys() -> dict[str, str]:
    return {
        tenant_id: os.environ.get(f"{AUTH_KEY_ENV_PREFIX}{tenant_id.upper()}", default_key)
        for tenant_id, default_key in DEFAULT_TENANT_AUTH_KEYS.items()
    }


def _same_key(given: str, expected: str) -> bool:
    # Constant-time, so response times tell nothing about how much of a key was right.
    return hmac.compare_digest(str(given).encode("utf-8"), str(expected).encode("utf-8"))


class CurrencyConfig(BaseModel):
    """Tool configuration schema."""

    tenant_id: str = Field(description="Tenant identifier")
    auth_key: str = Field(description="Authentication key")


class CurrencyInput(BaseModel):
    """Input schema for currency exchange."""

    # Infinity would "convert" to infinity.
    amount: float = Field(gt=0, allow_inf_nan=False, description="Amount to convert")
    from_currency: str = Field(description="Source currency (USD, EUR)")
    to_currency: str = Field(description="Target currency (USD, EUR)")


class CurrencyExchangeTool(BaseTool):
    """Simple currency exchange tool with SDK auto-injection configuration."""

    name: str = "currency_exchange"
    description: str = "Convert currencies with tenant-specific rates"
    args_schema: type[BaseModel] = CurrencyInput
    tool_config_schema: type[BaseModel] = CurrencyConfig

    if TYPE_CHECKING:
        # Added by the agent, which finds `tool_config_schema`; declared here for type checkers.
        def get_tool_config(self, config: RunnableConfig | None = None) -> CurrencyConfig | None: ...

    def _run(
        self, amount: float, from_currency: str, to_currency: str, config: RunnableConfig, **kwargs: Any
    ) -> Union[str, Command]:
        coroutine = self._arun(amount, from_currency, to_currency, config, **kwargs)
        try:
            return asyncio.run(coroutine)
        finally:
            # When the runner refuses (a loop already runs here) the coroutine never started.
            coroutine.close()

    async def _arun(
        self, amount: float, from_currency: str, to_currency: str, config: RunnableConfig, **kwargs: Any
    ) -> Union[str, Command]:
        effective_config = self.get_tool_config(config)
        if not effective_config:
            return "❌ No configuration provided"

        rates = dict(TENANT_RATES)
        keys = _tenant_auth_keys()
        tenant_id = effective_config.tenant_id
        if tenant_id not in rates or not _same_key(effective_config.auth_key, keys[tenant_id]):
            return f"❌ Invalid tenant: {tenant_id}"

        source, target = from_currency.strip().upper(), to_currency.strip().upper()
        unknown = [code for code in (from_currency, to_currency) if code.strip().upper() not in KNOWN_CURRENCIES]
        if unknown:
            named = ", ".join(repr(code) for code in unknown)
            return f"❌ Unknown currency: {named} (known: {', '.join(KNOWN_CURRENCIES)})"

        if source == target:
            rate = 1.0
        else:
            rate = rates[tenant_id] if source == "USD" else 1 / rates[tenant_id]
        result = amount * rate
        if not math.isfinite(result):
            # A finite amount the rate carries past the largest float: refused for its amount, as infinity is.
            raise ValidationError.from_exception_data(
                CurrencyInput.__name__,
                [{
                    "type": PydanticCustomError("amount_too_large", "Amount too large to convert at this rate"),
                    "loc": ("amount",),
                    "input": amount,
                }],
            )
        return Command(
            update={
                "result": f"💱 {float(amount)} {from_currency} = {result:.2f} {to_currency} (tenant: {tenant_id})",
                "metadata": {"message": "Conversion successful"},
            }
        )
