import logging

import pytest
from langgraph.types import Command
from pydantic import ValidationError

from qorv_agents.examples.tools.langchain_currency_exchange_tool import CurrencyConfig, CurrencyExchangeTool
from qorv_agents.tools.tool_config_injector import TOOL_CONFIGS_KEY, inject_config_methods_into_tool

PREMIUM = {"tenant_id": "premium_corp", "auth_key": "vip_access_4821"}
STANDARD = {"tenant_id": "standard_business", "auth_key": "basic_pass_code7"}
SUCCESS = {"message": "Conversion successful"}


def configured_tool(default=None) -> CurrencyExchangeTool:
    tool = CurrencyExchangeTool()
    inject_config_methods_into_tool(tool, tool.tool_config_schema)
    if default is not None:
        tool.set_tool_config(default)
    return tool


def per_request(settings):
    return {"metadata": {TOOL_CONFIGS_KEY: {"currency_exchange": settings}}}


def call(amount, source, target):
    return {"amount": amount, "from_currency": source, "to_currency": target}


@pytest.mark.parametrize(
    ("settings", "args", "text"),
    [
        (PREMIUM, call(100, "USD", "EUR"), "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"),
        (PREMIUM, call(85, "EUR", "USD"), "💱 85.0 EUR = 100.00 USD (tenant: premium_corp)"),
        (STANDARD, call(10, "USD", "EUR"), "💱 10.0 USD = 15.00 EUR (tenant: standard_business)"),
        (STANDARD, call(15, "EUR", "USD"), "💱 15.0 EUR = 10.00 USD (tenant: standard_business)"),
        # The same currency keeps its amount; codes match in any case.
        (PREMIUM, call(100, "USD", "USD"), "💱 100.0 USD = 100.00 USD (tenant: premium_corp)"),
        (STANDARD, call(7.5, "eur", "Eur"), "💱 7.5 eur = 7.50 Eur (tenant: standard_business)"),
        (PREMIUM, call(100, "usd", "eur"), "💱 100.0 usd = 85.00 eur (tenant: premium_corp)"),
    ],
)
async def test_conversion_at_the_tenant_rate(settings, args, text):
    result = await configured_tool().ainvoke(args, per_request(settings))
    assert isinstance(result, Command)
    assert result.update == {"result": text, "metadata": SUCCESS}


@pytest.mark.parametrize(
    ("source", "target", "named"),
    [("XYZ", "ABC", "'XYZ', 'ABC'"), ("USD", "gbp", "'gbp'"), ("", "EUR", "''")],
    ids=["both-unknown", "target-unknown", "empty-source"],
)
async def test_unknown_currency_is_refused_by_name(source, target, named):
    result = await configured_tool().ainvoke(call(100, source, target), per_request(PREMIUM))
    assert result == f"❌ Unknown currency: {named} (known: EUR, USD)"


@pytest.mark.parametrize(
    ("settings", "tenant"),
    [
        ({"tenant_id": "premium_corp", "auth_key": "basic_pass_code7"}, "premium_corp"),
        ({"tenant_id": "premium_corp", "auth_key": ""}, "premium_corp"),
        ({"tenant_id": "premium_corp", "auth_key": "VIP_ACCESS_4821"}, "premium_corp"),
        ({"tenant_id": "premium_corp", "auth_key": "vip_access_4821é"}, "premium_corp"),
        ({"tenant_id": "acme", "auth_key": "vip_access_4821"}, "acme"),
    ],
)
async def test_wrong_key_or_unknown_tenant_is_refused(settings, tenant):
    result = await configured_tool().ainvoke(call(1, "USD", "EUR"), per_request(settings))
    assert result == f"❌ Invalid tenant: {tenant}"


async def test_per_request_settings_win_over_the_agent_default():
    tool = configured_tool(default=STANDARD)
    by_request = await tool.ainvoke(call(1, "USD", "EUR"), per_request(PREMIUM))
    by_default = await tool.ainvoke(call(1, "USD", "EUR"))
    assert by_request.update["result"].endswith("(tenant: premium_corp)")
    assert by_default.update["result"].endswith("(tenant: standard_business)")


async def test_without_settings_the_tool_says_so():
    assert await configured_tool().ainvoke(call(1, "USD", "EUR")) == "❌ No configuration provided"


async def test_access_keys_are_a_setting(monkeypatch):
    monkeypatch.setenv("CURRENCY_EXCHANGE_AUTH_KEY_PREMIUM_CORP", "rotated-key")
    tool = configured_tool()
    assert await tool.ainvoke(call(1, "USD", "EUR"), per_request(PREMIUM)) == "❌ Invalid tenant: premium_corp"
    rotated = {"tenant_id": "premium_corp", "auth_key": "rotated-key"}
    assert isinstance(await tool.ainvoke(call(1, "USD", "EUR"), per_request(rotated)), Command)


def test_blocking_call_runs_on_its_own_loop():
    result = configured_tool(default=CurrencyConfig(**PREMIUM)).invoke(call(100, "USD", "EUR"))
    assert result.update["result"] == "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"


async def test_blocking_call_inside_a_running_loop_is_refused():
    with pytest.raises(RuntimeError):
        configured_tool(default=PREMIUM).invoke(call(1, "USD", "EUR"))


# A model's JSON number too large for a float (1e999) arrives as infinity; a finite one the rate carries past the
# largest float would be answered as "inf".
@pytest.mark.parametrize(
    ("amount", "source"),
    [(0, "USD"), (-1, "USD"), (float("inf"), "USD"), (float("nan"), "USD"), (1.7e308, "EUR")],
    ids=["zero", "negative", "infinite", "nan", "overflowing conversion"],
)
async def test_amount_must_be_a_positive_finite_number(amount, source):
    target = "USD" if source == "EUR" else "EUR"
    with pytest.raises(ValidationError, match="amount"):
        await configured_tool(default=PREMIUM).ainvoke(call(amount, source, target))


async def test_a_tool_never_given_the_settings_methods_fails():
    with pytest.raises(AttributeError, match="get_tool_config"):
        await CurrencyExchangeTool().ainvoke(call(1, "USD", "EUR"))


async def test_graph_agent_gives_the_tool_its_settings_and_logs_no_key(caplog):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    tool = CurrencyExchangeTool()
    with caplog.at_level(logging.DEBUG):
        agent = LangGraphReactAgent(name="fx", tools=[tool], tool_configs={"currency_exchange": PREMIUM})
        tool_call = {"id": "c1", "name": "currency_exchange", "args": call(100, "USD", "EUR")}
        by_default = await agent._run_single_tool_call({"currency_exchange": tool}, tool_call, None, {"metadata": {}})
        state = {"metadata": {TOOL_CONFIGS_KEY: {"currency_exchange": STANDARD}}}
        by_request = await agent._run_single_tool_call({"currency_exchange": tool}, tool_call, None, state)

    assert by_default.messages[0].content == "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"
    assert by_default.metadata_delta == SUCCESS
    assert by_request.messages[0].content == "💱 100.0 USD = 150.00 EUR (tenant: standard_business)"
    assert not any(key in caplog.text for key in (PREMIUM["auth_key"], STANDARD["auth_key"]))
