"""A provider's key echoed back in a refusal, and personal data in a failure's text, are masked.

Providers quote the key they refused ("Incorrect API key provided: sk-proj-…"), and error texts quote what a
caller sent: a key under no name the credential rules know, or a person's e-mail address. The texts a failed
run carries (its closing records, an A2A peer's failure records, a tool's error answer) go to logs, to peers
and to a model: each is masked by the one text masker, which the log line and the telemetry use too.
"""

from __future__ import annotations

import random

import pytest
from qorv_inference.url_secrets import mask_url_secrets
from tavo_core.logger.regex_pii_logger_handler import mask_pii

from qorv_agents import _native
from qorv_agents import exceptions as failures

KEY = "sk-proj-Ab3_dEf-9QzX1y2W3v4U5t6S7r8Q"
EMAIL = "budi.s@example.co.id"

# Each row: the text, and what is written (None: the text as it is).
PROVIDER_KEYS = {
    "a provider's refusal": (
        f"Error code: 401 - Incorrect API key provided: {KEY}. You can find your API key at https://x.test/keys.",
        "Error code: 401 - Incorrect API key provided: sk-***. You can find your API key at https://x.test/keys.",
    ),
    "free text with a blank in the name": (f"api key: {KEY}", "api key: sk-***"),
    "in quotes": (f"{{'error': 'invalid key {KEY}'}}", "{'error': 'invalid key sk-***'}"),
    "an older key": ("key sk-0123456789abcdefghijABCDEFGHIJ rejected", "key sk-*** rejected"),
    "after a known name": (f"api_key={KEY}", "api_key=***"),
    "after a scheme": (f"Authorization: Bearer {KEY}", "Authorization: Bearer ***"),
    # Readable controls.
    "a short one": ("sk-test and sk-1234", None),
    "inside a word": ("task-0123456789abcdefghijklmnop and risk-assessment-for-the-next-quarter", None),
    "a key already shown in part": ("Incorrect API key provided: sk-proj-********************wxyz.", None),
}
MASKERS = {
    "oracle": mask_url_secrets,
    "core": _native.mask_secrets,
    "core, with personal data": _native.mask_text,
}


@pytest.mark.parametrize("mask", MASKERS.values(), ids=MASKERS.keys())
@pytest.mark.parametrize(("text", "shown"), PROVIDER_KEYS.values(), ids=PROVIDER_KEYS.keys())
def test_a_providers_key_is_masked_wherever_it_stands(mask, text, shown):
    assert mask(text) == (text if shown is None else shown)


@pytest.mark.parametrize("seed", range(3))
def test_core_masks_keys_as_the_oracle_does(seed):
    """Random texts made of a key's pieces and near misses: the core and the plain-Python oracle agree."""
    pieces = ["sk-", "sk", "-", "_", "a", "Z", "9", "proj-", "0123456789", " ", ":", "=", "@", "x.com", "é", "\n", "Bearer "]
    rng = random.Random(seed)
    for _ in range(2000):
        text = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 40)))
        assert _native.mask_secrets(text) == mask_url_secrets(text), text
        assert _native.mask_text(text) == mask_pii(mask_url_secrets(text)), text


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
