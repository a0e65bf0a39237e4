import importlib
import inspect
import logging
import os

import dotenv
import pytest
from fastapi import FastAPI
from opentelemetry import trace
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter

import qorv_agents.sentry
import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import BaseAgent, GoogleADKAgent, LangChainAgent, LangGraphAgent

SETTING_NAMES = [
    "SENTRY_DSN", "SENTRY_ENVIRONMENT", "SENTRY_PROJECT", "VERSION_NUMBER", "BUILD_NUMBER", "USE_OPENTELEMETRY",
    "SENTRY_SEND_DEFAULT_PII",
]
DSN = "http://0123456789abcdef@127.0.0.1:9/1"


class Record:
    """What a fake SDK call returns: its own name and arguments, so later calls can be checked against it."""

    def __init__(self, name, args, kwargs):
        self.name, self.args, self.kwargs = name, args, kwargs


class FakeSDK:
    def __init__(self):
        self.calls = []
        self.instrument_error = None

    def record(self, name):
        def call(*args, **kwargs):
            record = Record(name, args, kwargs)
            self.calls.append(record)
            return record

        return call

    def instrumentor(self):
        sdk = self

        class FakeInstrumentor:
            def __init__(self, *args, **kwargs):
                sdk.calls.append(Record("TAVOFunctionsInstrumentor", args, kwargs))

            def instrument(self, **kwargs):
                sdk.calls.append(Record("instrument", (), kwargs))
                if sdk.instrument_error is not None:
                    raise sdk.instrument_error

        return FakeInstrumentor

    def names(self):
        return [call.name for call in self.calls]

    def call(self, name):
        [call] = [call for call in self.calls if call.name == name]
        return call


@pytest.fixture
def sdk(monkeypatch):
    fake = FakeSDK()
    for name in ["FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry"]:
        monkeypatch.setattr(telemetry, name, fake.record(name))
    monkeypatch.setattr(telemetry, "TAVOFunctionsInstrumentor", fake.instrumentor())
    monkeypatch.setattr(telemetry, "SENTRY_DSN", DSN)
    monkeypatch.setattr(telemetry, "SENTRY_ENVIRONMENT", "development")
    monkeypatch.setattr(telemetry, "SENTRY_PROJECT", None)
    monkeypatch.setattr(telemetry, "VERSION_NUMBER", "0.0.0")
    monkeypatch.setattr(telemetry, "BUILD_NUMBER", "0")
    monkeypatch.setattr(telemetry, "SENTRY_SEND_DEFAULT_PII", False)
    return fake


class Untouchable:
    """An application that fails the test if anything looks at it."""

    def __getattribute__(self, name):
        raise AssertionError(f"the application was used ({name})")


def test_package_exports_only_setup_telemetry():
    assert qorv_agents.sentry.__all__ == ["setup_telemetry"]
    assert qorv_agents.sentry.setup_telemetry is telemetry.setup_telemetry


@pytest.mark.parametrize("dsn", [None, ""])
def test_without_a_dsn_only_a_warning_is_logged(sdk, monkeypatch, caplog, dsn):
    monkeypatch.setattr(telemetry, "SENTRY_DSN", dsn)
    telemetry.setup_telemetry(Untouchable())
    assert sdk.calls == []
    assert [(r.levelno, r.getMessage()) for r in caplog.records if r.name == telemetry.__name__] == [
        (logging.WARNING, "Warning: SENTRY_DSN not set. Sentry will not be enabled.")
    ]


def test_tracing_mode_hands_the_sdk_its_records_in_order(sdk, monkeypatch, caplog):
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", True)
    caplog.set_level(logging.INFO)
    app = FastAPI()

    telemetry.setup_telemetry(app)

    assert sdk.names() == [
        "FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry",
        "TAVOFunctionsInstrumentor", "instrument",
    ]
    fastapi_config = sdk.call("FastAPIConfig")
    assert fastapi_config.args == (app,) and fastapi_config.kwargs == {}
    otel_config = sdk.call("OpenTelemetryConfig")
    assert otel_config.args == () and otel_config.kwargs == {"use_langchain": True, "fastapi_config": fastapi_config}
    sentry_config = sdk.call("SentryConfig")
    assert sentry_config.args == ()
    assert list(sentry_config.kwargs.items()) == [
        ("dsn", DSN),
        ("traces_sampler", telemetry.traces_sampler),
        ("environment", "development"),
        ("release", "None@0.0.0+0"),
        ("send_default_pii", False),
        ("text_masker", telemetry.telemetry_text),
        ("error_text_masker", telemetry.error_text_without_arguments),
        ("span_error_text_masker", telemetry.span_error_text_without_arguments),
        ("name_masker", telemetry._native.mask_text),
        ("before_send", telemetry.report_errors_only),
        ("open_telemetry_config", otel_config),
    ]
    assert sdk.call("TelemetryConfig").kwargs == {"sentry_config": sentry_config}
    assert sdk.call("init_telemetry").args == (sdk.call("TelemetryConfig"),)
    assert sdk.call("TAVOFunctionsInstrumentor").args == () and sdk.call("TAVOFunctionsInstrumentor").kwargs == {}
    assert "Telemetry initialized with OpenTelemetry for environment: development" in caplog.messages


def test_sentry_only_mode_never_uses_the_application(sdk, monkeypatch, caplog):
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", False)
    monkeypatch.setattr(telemetry, "SENTRY_SEND_DEFAULT_PII", True)
    monkeypatch.setattr(telemetry, "SENTRY_ENVIRONMENT", "staging")
    monkeypatch.setattr(telemetry, "SENTRY_PROJECT", "agents")
    monkeypatch.setattr(telemetry, "VERSION_NUMBER", "1.2.3")
    monkeypatch.setattr(telemetry, "BUILD_NUMBER", "45")
    caplog.set_level(logging.INFO)

    telemetry.setup_telemetry(Untouchable())

    assert sdk.names() == ["SentryConfig", "TelemetryConfig", "init_telemetry", "TAVOFunctionsInstrumentor", "instrument"]
    assert list(sdk.call("SentryConfig").kwargs.items()) == [
        ("dsn", DSN),
        ("traces_sampler", telemetry.traces_sampler),
        ("environment", "staging"),
        ("release", "agents@1.2.3+45"),
        ("send_default_pii", True),
        ("text_masker", telemetry.telemetry_text),
        ("error_text_masker", telemetry.error_text_without_arguments),
        ("span_error_text_masker", telemetry.span_error_text_without_arguments),
        ("name_masker", telemetry._native.mask_text),
        ("before_send", telemetry.report_errors_only),
    ]
    assert "Telemetry initialized with Sentry only for environment: staging" in caplog.messages


@pytest.mark.parametrize(
    ("use_opentelemetry", "prefix"),
    [(True, "Failed to initialize telemetry with OpenTelemetry: "), (False, "Failed to initialize telemetry with Sentry only: ")],
)
@pytest.mark.parametrize("message", ["collector unreachable", ""])
def test_a_failed_set_up_is_logged_and_the_agents_are_still_traced(sdk, monkeypatch, caplog, use_opentelemetry, prefix, message):
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", use_opentelemetry)

    def failing_init(config):
        raise RuntimeError(message)

    monkeypatch.setattr(telemetry, "init_telemetry", failing_init)

    telemetry.setup_telemetry(FastAPI())

    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == prefix + message
    assert record.exc_info is None
    assert sdk.names()[-2:] == ["TAVOFunctionsInstrumentor", "instrument"]


@pytest.mark.parametrize(("use_opentelemetry", "mode"), [(True, "OpenTelemetry"), (False, "Sentry only")])
def test_the_environment_is_named_on_one_printable_line(sdk, monkeypatch, caplog, use_opentelemetry, mode):
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", use_opentelemetry)
    monkeypatch.setattr(telemetry, "SENTRY_ENVIRONMENT", "prod\nERROR forged line \x1b[31m\u202e")
    caplog.set_level(logging.INFO)

    telemetry.setup_telemetry(FastAPI())

    assert f"Telemetry initialized with {mode} for environment: prod\\nERROR forged line \\x1b[31m\\u202e" in (
        caplog.messages
    )


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["OpenTelemetry", "Sentry only"])
def test_a_dsn_the_sdk_cannot_read_is_named_up_to_its_host(sdk, monkeypatch, caplog, use_opentelemetry):
    """The SDK's own text quotes a key typed in the DSN's port's place whole: the DSN is named as a refused address."""
    from sentry_sdk.utils import Dsn

    key = "0123456789abcdef0123456789abcdef"
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", use_opentelemetry)
    monkeypatch.setattr(telemetry, "SENTRY_DSN", f"https://public@o1.ingest.example.io:{key}/42")
    monkeypatch.setattr(telemetry, "init_telemetry", lambda config: Dsn(telemetry.SENTRY_DSN))  # as the SDK reads it

    telemetry.setup_telemetry(FastAPI())

    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage().endswith(
        ": the DSN https://***@o1.ingest.example.io (the rest of its address not shown) cannot be read"
    )
    assert key not in caplog.text


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["OpenTelemetry", "Sentry only"])
@pytest.mark.parametrize(("dsn", "why"), [
    ("http://pubkey@127.0.0.1 :9/1", "a blank stands in its host or port"),
    ("http://pubkey@ 127.0.0.1:9/1", "a blank stands in its host or port"),
    ("http://pubkey@127.0.0.1\u200b:9/1", "not a valid URL"),
    ("http://pubkey@127.0.0.1\ufeff:9/1", "not a valid URL"),
    ("http://pubkey@127.0.0.1\x1b:9/1", "control character"),
    ("http://pubkey@127.0.0.1\nERROR fake line:9/1", "control character"),
    ("http://pubkey@127.0.0.1\x1b[2J\x1b[31m:9/1", "cannot be read"),
    ("http://pubkey@evil\u202e1.0.0.721:9/1", "invisible character (U+202E)"),
    ("http://pub\u200bkey@127.0.0.1:9/1", "no request header can carry"),
    ("http://\ufeffpubkey@127.0.0.1:9/1", "no request header can carry"),
    ("http://pub\u03bbkey@127.0.0.1:9/1", "no request header can carry"),
    ("http://pubkey:sec\u03bbret@127.0.0.1:9/1", "no request header can carry"),
], ids=["a blank before the port", "a blank after the user part", "a zero-width space", "a byte order mark", "ESC",
        "a line break", "a terminal's escape sequences", "a bidi override",
        "a zero-width space in the key", "a byte order mark before the key", "a Greek letter in the key",
        "a Greek letter in the secret key"])
def test_a_dsn_no_request_can_go_to_is_refused_not_set_up(sdk, monkeypatch, caplog, use_opentelemetry, dsn, why):
    """The SDK takes it and reports itself set up, then every event goes to a host no connection reaches."""
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", use_opentelemetry)
    monkeypatch.setattr(telemetry, "SENTRY_DSN", dsn)
    inits = []
    monkeypatch.setattr(telemetry, "init_telemetry", inits.append)

    telemetry.setup_telemetry(FastAPI())

    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    key = dsn.partition("://")[2].partition("@")[0]
    assert why in record.getMessage() and key not in caplog.text
    assert inits == [] and not any("Telemetry initialized" in message for message in caplog.messages)
    # Shown on one line, the host's control and format characters escaped: no forged line, no raw escape.
    assert record.getMessage().isprintable()
    assert all(ascii(char)[1:-1] in record.getMessage() for char in dsn.partition("@")[2] if not char.isprintable())


def test_instrumentation_failure_reaches_the_caller(sdk):
    sdk.instrument_error = RuntimeError("cannot wrap")
    with pytest.raises(RuntimeError, match="cannot wrap"):
        telemetry.setup_telemetry(FastAPI())


def test_every_class_contributes_all_its_operations_duplicates_included(sdk):
    telemetry.setup_telemetry(FastAPI())

    methods = sdk.call("instrument").kwargs["methods"]
    expected = [method for cls in telemetry.CLASSES_TO_INSTRUMENT for method in telemetry.get_all_methods(cls)]
    assert methods == expected
    assert telemetry.CLASSES_TO_INSTRUMENT == [BaseAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent]
    assert sum(method is BaseAgent.to_a2a for method in methods) == 4


class Sample:
    z_attribute = 1
    y_callable = len  # callable, but not a Python function

    def b_run(self):
        return "run"

    async def a_fetch(self):
        return "fetch"

    @classmethod
    def c_make(cls):
        return cls()

    @staticmethod
    def d_static():
        return "static"

    @property
    def e_property(self):
        return "property"

    def _private(self):
        return "private"


class SampleChild(Sample):
    def f_own(self):
        return "own"


def test_get_all_methods_takes_public_operations_in_name_order():
    methods = telemetry.get_all_methods(SampleChild)
    assert [method.__name__ for method in methods] == ["a_fetch", "b_run", "c_make", "d_static", "f_own"]
    assert inspect.ismethod(methods[2]) and methods[2].__self__ is SampleChild


@pytest.mark.parametrize("args", [(), (None,), ({"transaction_context": {}}, 2, "three")])
def test_traces_sampler_samples_everything(args):
    assert telemetry.traces_sampler(*args) == 1.0


# --- settings read when the module loads ------------------------------------------------------


@pytest.fixture
def reload_with(monkeypatch):
    """Reload the module under a given environment; a fake dotenv may add variables of its own."""
    saved = {name: getattr(telemetry, name) for name in SETTING_NAMES}

    def reload(environment, dotenv_values=None):
        for name in SETTING_NAMES:
            monkeypatch.delenv(name, raising=False)
        for name, value in environment.items():
            monkeypatch.setenv(name, value)
        # os.environ, not monkeypatch: the fake dotenv must write during the reload.
        added = []

        def fake_load_dotenv(*args, **kwargs):
            for name, value in (dotenv_values or {}).items():
                os.environ.setdefault(name, value)
                added.append(name)
            return bool(dotenv_values)

        monkeypatch.setattr(dotenv, "load_dotenv", fake_load_dotenv)
        try:
            importlib.reload(telemetry)
        finally:
            for name in added:
                os.environ.pop(name, None)
        # The package re-exports the reloaded module's function, as it would after a fresh import.
        importlib.reload(qorv_agents.sentry)
        return telemetry

    yield reload
    for name, value in saved.items():
        setattr(telemetry, name, value)


def test_unset_settings_take_their_defaults(reload_with):
    module = reload_with({})
    assert [getattr(module, name) for name in SETTING_NAMES] == [None, "development", None, "0.0.0", "0", True, False]
    assert module._release() == "None@0.0.0+0"


@pytest.mark.parametrize(
    ("value", "expected"),
    [("true", True), ("TRUE", True), ("True", True), ("1", False), ("yes", False), ("false", False), ("", False)],
)
@pytest.mark.parametrize("name", ["USE_OPENTELEMETRY", "SENTRY_SEND_DEFAULT_PII"])
def test_switches_are_true_only_for_the_word_true(reload_with, name, value, expected):
    assert getattr(reload_with({name: value}), name) is expected


def test_the_dotenv_file_is_loaded_before_the_settings_are_read(reload_with):
    assert reload_with({}, dotenv_values={"SENTRY_DSN": DSN}).SENTRY_DSN == DSN


# --- with the real telemetry SDK --------------------------------------------------------------


@pytest.fixture
def real_telemetry(monkeypatch, free_port, global_telemetry_restored):
    """The real SDK against a DSN on a loopback port nobody listens on."""
    monkeypatch.setattr(telemetry, "SENTRY_DSN", f"http://0123456789abcdef@127.0.0.1:{free_port()}/1")
    monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", True)


def test_real_set_up_traces_each_agent_operation_once(real_telemetry, caplog):
    original_discover = BaseAgent.__dict__["discover_agents"]
    original_arun = LangGraphAgent.arun

    telemetry.setup_telemetry(FastAPI())
    telemetry.setup_telemetry(FastAPI())  # again: nothing is wrapped twice

    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    provider = trace.get_tracer_provider()
    memory = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(memory))

    assert LangGraphAgent.discover_agents(None) == []
    assert GoogleADKAgent.discover_agents(None) == []
    assert [span.name for span in memory.get_finished_spans()] == ["BaseAgent.discover_agents"] * 2
    # Agents are still driven as before: coroutines and async generators keep their kind.
    assert LangGraphAgent.arun is not original_arun and inspect.iscoroutinefunction(LangGraphAgent.arun)
    assert inspect.isasyncgenfunction(LangGraphAgent.arun_a2a_stream)

    from tavo_core.telemetry.opentelemetry.instrument.functions import TAVOFunctionsInstrumentor

    TAVOFunctionsInstrumentor().uninstrument()
    assert BaseAgent.__dict__["discover_agents"] is original_discover
    assert LangGraphAgent.arun is original_arun
