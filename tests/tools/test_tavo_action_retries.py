"""An action the platform may have run is never sent twice; reads and refused actions are tried again."""

import pytest

import qorv_agents.tools.tavo_tools as tavo_tools
from qorv_agents.tools import TAVO_AUTOMATED_TOOLS
from qorv_agents.tools.tavo_connector import TAVOConnector

MAIL_ENDPOINTS = [{"name": "send_email", "input_schema": {"type": "object", "properties": {"to": {"type": "string"}}}}]


@pytest.fixture
def platform(tavo_platform, monkeypatch):
    monkeypatch.setattr(tavo_tools.get_tavo_modules, "_cache", None)
    TAVO_AUTOMATED_TOOLS.clear()
    tavo_platform.module_listings = [["google_mail"]]
    tavo_platform.endpoint_listings["google_mail"] = [MAIL_ENDPOINTS]
    yield tavo_platform
    TAVO_AUTOMATED_TOOLS.clear()


def _send_through_generated_tool(platform):
    (send_email,) = TAVO_AUTOMATED_TOOLS["google_mail"]
    return str(send_email.invoke({"to": "a@example.com"}))


def _send_through_connector_client(platform):
    connector = TAVOConnector(api_base_url=platform.base_url, api_key=platform.api_key)
    return str(connector.execute_endpoint("google_mail", "send_email", {"to": "a@example.com"}))


@pytest.mark.parametrize("send", [_send_through_generated_tool, _send_through_connector_client])
@pytest.mark.parametrize(
    ("first_status", "ran_before_failing", "requests", "outcome"),
    [
        # The platform ran the action, then something failed on the way back: once only.
        (500, True, 1, "not tried again: the platform may have run the action"),
        (502, True, 1, "not tried again: the platform may have run the action"),
        (504, True, 1, "not tried again: the platform may have run the action"),
        # Rate limited or not taking requests: nothing ran, the second attempt sends the mail.
        (429, False, 2, "sent to a@example.com"),
        (503, False, 2, "sent to a@example.com"),
    ],
)
def test_an_action_runs_once_unless_the_platform_surely_did_not_run_it(
    platform, send, first_status, ran_before_failing, requests, outcome
):
    received: list[dict] = []
    sent: list[str] = []

    def send_email(body):
        received.append(body)
        if len(received) == 1:
            if ran_before_failing:
                sent.append(body["to"])
            return first_status, {"error": "upstream failed"}
        sent.append(body["to"])
        return 200, {"data": [f"sent to {body['to']}"]}

    platform.handlers[("google_mail", "send_email")] = send_email

    answer = send(platform)

    assert outcome in answer
    assert len(received) == requests
    assert sent == ["a@example.com"]


def test_a_read_is_tried_again_after_a_server_error(platform):
    platform.module_listings = [(502, {"error": "bad gateway"}), ["google_mail"]]
    assert [tool.name for tool in TAVO_AUTOMATED_TOOLS["google_mail"]] == ["google_mail_send_email"]
    assert len([r for r in platform.requests if r[1] == "/v1/modules"]) == 2
