"""Shapes of secrets and personal data that no name announces are masked by the one text masker.

Providers quote the key they refused ("Incorrect API key provided: sk-proj-…"); a text may hold a payment card's
number or a US social security number, written in groups; error texts quote what a caller sent. The texts a
failed run carries (its closing records, an A2A peer's failure records, a tool's error answer) go to logs, to
peers and to a model: each is masked by the one text masker, which the log line and the telemetry use too.
Ordinary text of the same shapes stays readable (a card's number must pass the Luhn check). A card's groups may be
split by blanks, no-break spaces or dashes, as a URL writes them too; groups of digits beside it (an expiry, a year)
leave it masked, and only a run of five or more groups of four joined by dashes alone reads as an id.
"""

from __future__ import annotations

import random

import pytest
from qorv_core.url_secrets import mask_url_secrets
from tavo_core.logger.regex_pii_logger_handler import mask_pii, passes_luhn

from qorv_agents import _native
from qorv_agents import exceptions as failures

KEY = "sk-proj-Ab3_dEf-9QzX1y2W3v4U5t6S7r8Q"
EMAIL = "budi.s@example.co.id"

# Each row: the text, and what is written (None: the text as it is).
SHAPES = {
    "a provider's refusal": (
        f"Error code: 401 - Incorrect API key provided: {KEY}. You can find your API key at https://x.test/keys.",
        "Error code: 401 - Incorrect API key provided: sk-***. You can find your API key at https://x.test/keys.",
    ),
    "a key in free text with a blank in the name": (f"api key: {KEY}", "api key: sk-***"),
    "a key in quotes": (f"{{'error': 'invalid key {KEY}'}}", "{'error': 'invalid key sk-***'}"),
    "an older key": ("key sk-0123456789abcdefghijABCDEFGHIJ rejected", "key sk-*** rejected"),
    "a key after a known name": (f"api_key={KEY}", "api_key=***"),
    "a key after a scheme": (f"Authorization: Bearer {KEY}", "Authorization: Bearer ***"),
    "card in groups of four": ("paid with 4111 1111 1111 1111, thanks", "paid with [CARD], thanks"),
    "card with dashes": ("card=5500-0000-0000-0004;", "card=[CARD];"),
    "card of 15 digits": ("amex 3782 822463 10005 on file", "amex [CARD] on file"),
    "two cards": ("4111-1111-1111-1111/4012 8888 8888 1881", "[CARD]/[CARD]"),
    "separators of mixed kinds": ("4111 1111-1111 1111", "[CARD]"),
    "card in a URL's query": (
        "GET http://h/pay?card=4111+1111+1111+1111&n=card%204111%201111%201111%201111 200",
        "GET http://h/pay?card=[CARD]&n=card%20[CARD] 200",
    ),
    "card with no-break spaces": ("card 4111\u00a01111\u00a01111\u00a01111 or 4111%C2%A01111%C2%A01111%C2%A01111",
                                  "card [CARD] or [CARD]"),
    "card then its expiry": ("4111 1111 1111 1111 12/28", "[CARD] 12/28"),
    "card then a group of four": ("card 4111 1111 1111 1111 1227", "card [CARD] 1227"),
    "a year then a card": ("2025 4111 1111 1111 1111", "2025 [CARD]"),
    "card of 15 digits then four": ("3782 822463 10005 1234 and 3782-822463-10005-1234", "[CARD] 1234 and [CARD]-1234"),
    "a run of groups by blanks or as a URL writes them": (
        "1111 4111 1111 1111 1111, 4111+1111+1111+1111+1111 and 4111%201111%201111%201111%201227",
        "[CARD] 1111, [CARD]+1111 and [CARD]%201227",
    ),
    "a dashed run, then a group by a blank": ("4111-1111-1111-1111 1227", "[CARD] 1227"),
    "social security number": ("SSN: 078-05-1120.", "SSN: [SSN]."),
    "North American phones": ("call (212) 555-0147, 212-555-0147, +1 212-555-0147 or +12125550147.",
                              "call [PHONE], [PHONE], [PHONE] or [PHONE]."),
    "British phones": ("+44 20 7946 0958, +44 7700 900123 and +44 (0)20 7946 0958", "[PHONE], [PHONE] and [PHONE]"),
    "a token after a scheme under a credential's name": ("refused token: Bearer T-S3cret9", "refused token: Bearer ***"),
    "a private name given a value": ("Client(_password=correct_horse_battery_staple)", "Client(_password=***)"),
    "a record of a credential's name and its value": (
        "bad environment entry {'name': 'DB_PASSWORD', 'value': 'P-S3cret9'}",
        "bad environment entry {'name': 'DB_PASSWORD', 'value': '***'}",
    ),
    # Readable controls.
    "a record of another thing": ("bad environment entry {'name': 'DB_HOST', 'value': 'db1'}", None),
    "a short key": ("sk-test and sk-1234", None),
    "a key's prefix inside a word": ("task-0123456789abcdefghijklmnop and risk-assessment-for-the-next-quarter", None),
    "a key already shown in part": ("Incorrect API key provided: sk-proj-********************wxyz.", None),
    "a card's shape failing the Luhn check": ("order 1234 5678 9012 3456 shipped", None),
    "a longer run of groups by dashes alone": ("id 4111-1111-1111-1111-1111 and 1111-4111-1111-1111-1111-1111", None),
    "more digits after": ("4111 1111 1111 11112", None),
    # Dots or blanks alone between a number's groups read as a version or an id as often as a phone.
    "numbers grouped by dots or blanks": ("212.555.0147, 212 555 0147, 020 7946 0958", None),
    "a plus and digits shaped like no North American phone": (
        "+11125550147, +12121550147, +121255501470, +12125550147-1 and 1+12125550147", None
    ),
    "a date and a time": ("2026-12-13 23:41:02 and 1999-01-01", None),
    "a longer dashed id": ("run 078-05-1120-7 and 1078-05-1120", None),
    "numbers shaped like no phone": (
        "order 123-456-7890, 555-123-4567, id 4111-212-555-0147 and 212-555-0147-9, +44 20 7946 09581, v2.12.5, $212.55",
        None,
    ),
}


def _telemetry_mask(text: str) -> str:
    import qorv_agents.utils  # noqa: F401  hands the core's masker to the libraries
    from qorv_core.text_masking import mask_text

    return mask_text(text)


MASKERS = {"oracle": lambda text: mask_pii(mask_url_secrets(text)), "core": _native.mask_text, "telemetry": _telemetry_mask}


@pytest.mark.parametrize("mask", MASKERS.values(), ids=MASKERS.keys())
@pytest.mark.parametrize(("text", "shown"), SHAPES.values(), ids=SHAPES.keys())
def test_each_shape_is_masked_and_its_controls_stay(mask, text, shown):
    assert mask(text) == (text if shown is None else shown)


@pytest.mark.parametrize(("text", "shown"), [SHAPES["a provider's refusal"], SHAPES["a key in free text with a blank in the name"]])
def test_a_providers_key_is_a_secret(text, shown):
    """Texts masked for their secrets alone (a configuration's repr) hide a provider's key too."""
    assert _native.mask_secrets(text) == mask_url_secrets(text) == shown


# Pieces of the random texts: each shape's characters and near misses.
PIECES = ["sk-", "sk", "-", "_", "a", "Z", "9", "proj-", "0123456789", " ", ":", "=", "@", "x.com", "é", "\n", "Bearer "]
PIECES += ["4111", "1111", "0000", "8888", "1881", "5500", "0004", "822463", "10005", "3782", "078", "05", "1120", "  "]
PIECES += ["1", "0", ".", "08", "62", "+62 812", "+", "%20", "%", "\u00a0", "%C2%A0", "%c2%a0", "20", "1227", "-4111-"]
PIECES += ["212", "555", "0147", "(212) ", "(212)", "+1 ", "+1-", "+44 ", "+44", "(0)", "7946", "7700 ", "900123", "123"]
PIECES += ["+1", "+12125550147", "2125550147", "+1212"]


@pytest.mark.parametrize("seed", range(3))
def test_core_masks_as_the_oracle_does(seed):
    rng = random.Random(seed)
    for _ in range(3000):
        text = "".join(rng.choice(PIECES) for _ in range(rng.randrange(1, 30)))
        assert _native.mask_secrets(text) == mask_url_secrets(text), text
        assert _native.mask_text(text) == mask_pii(mask_url_secrets(text)), text


@pytest.mark.parametrize(("number", "passes"), [("4111 1111 1111 1111", True), ("4111 1111 1111 1112", False),
                                                ("3782-822463-10005", True), ("0", True), ("18", True), ("19", False)])
def test_the_luhn_check(number, passes):
    assert passes_luhn(number) is passes


FAILURE_TEXT = f"user {EMAIL} refused: Incorrect API key provided: {KEY}"

# Every record a failed run, a peer's failure or a tool's failure is written to, and the text it carries.
FAILURE_RECORDS = {
    "error text": lambda text: failures.error_text(ValueError(text)),
    "failure reason": lambda text: failures.failure_reason(f"Error: {text}"),
    "run failure": lambda text: failures.run_failure_record(text),
    "stream error": lambda text: failures.stream_error_record("RemoteError", text),
    "remote task failure": lambda text: failures.remote_task_failure_record("failed", text, "t-1", "c-1"),
    "send failure": lambda text: failures.send_failure_record(text),
    "run error result": lambda text: failures.run_error_result(f"Run failed: {text}", text, "s-1"),
    "text stream error": lambda text: failures.text_stream_error_record(text),
    "tool error": lambda text: failures.tool_error_record(text),
}


@pytest.mark.parametrize("make", FAILURE_RECORDS.values(), ids=FAILURE_RECORDS.keys())
def test_failure_texts_carry_no_key_and_no_personal_data(make):
    shown = str(make(FAILURE_TEXT))
    assert KEY not in shown and EMAIL not in shown
    assert "[EMAIL]" in shown and "sk-***" in shown
