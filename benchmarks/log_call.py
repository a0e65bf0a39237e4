"""Whole `log.info` calls of a package logger against the same work in plain Python.

Run by hand:  .venv/bin/python benchmarks/log_call.py

Ours: a logger from the logger manager, its masking filter and the manager's handler, whose formatter
masks and renders the line in the C++ core. Plain: a logger with the regex masking filter in plain Python
(personal data and URL secrets) and a handler rendering the line with json.dumps and a colour substitution.
Both handlers write to the same stream that drops what it gets, so the calls differ only in their work.
"""

import datetime as dt
import io
import json
import logging
import re
import time

from qorv_inference.schema import mask_url_secrets
from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter, mask_pii, use_text_masker

from qorv_agents import _native
from qorv_agents.utils.logger_manager import LOG_COLORS, LoggerManager

EXCLUDED = frozenset(
    "name msg args levelname levelno pathname filename module lineno funcName created msecs relativeCreated "
    "thread threadName processName process getMessage exc_info exc_text stack_info".split()
)
MESSAGE_VALUE = re.compile(r'"message":\s*"((?:[^"\\]|\\.)*)"')


class Dropped(io.TextIOBase):
    def write(self, text: str) -> int:
        return len(text)


class PlainJsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        entry = {
            "level": record.levelname,
            "timestamp": dt.datetime.fromtimestamp(record.created, tz=dt.timezone.utc).isoformat(),
            "message": record.getMessage(),
        }
        entry.update((key, value) for key, value in record.__dict__.items() if key not in EXCLUDED)
        color = LOG_COLORS.get(record.levelno, "\x1b[37m")
        output = json.dumps(entry, ensure_ascii=False, default=str)
        return "\x1b[90m" + MESSAGE_VALUE.sub(lambda m: f'"message": "{color}{m.group(1)}\x1b[0m"', output) + "\x1b[0m"


def plain_logger() -> logging.Logger:
    logger = logging.Logger("plain.bench")  # out of the registry: only its own handler
    handler = logging.StreamHandler(Dropped())
    handler.setFormatter(PlainJsonFormatter())
    logger.addHandler(handler)
    logger.addFilter(RegexPIIFilter())
    return logger


def package_logger() -> logging.Logger:
    manager = LoggerManager()
    manager._handlers[0].setStream(Dropped())
    return manager.get_logger("qorv_agents.agent.langgraph_react_agent")


CALLS = {
    "typical": (
        "Agent '%s': tool call finished",
        ("weather_agent",),
        {"tool_name": "get_weather", "duration": 0.4213, "thread_id": "5f1c8e4e-7a7d-4b8e-9a55-21f1f5d2c0aa"},
    ),
    "personal data": (
        "Sending reply to %s",
        ("budi.s@example.co.id",),
        {"customer": {"phone": "+6281234567890", "nik": "3201234567890123"}, "url": "http://u:pw@host/v1?api_key=k"},
    ),
}


def calls_per_second(logger: logging.Logger, call: tuple, seconds: float = 0.5) -> float:
    message, args, extra = call
    info = logger.info
    count, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(500):
            info(message, *args, extra=extra)
        count += 500
    return count / elapsed


def main() -> None:
    ours, plain = package_logger(), plain_logger()
    for name, call in CALLS.items():
        best = {"ours": 0.0, "plain": 0.0}
        # Alternating rounds, so that load on the machine hits both alike; the plain filter masks in plain Python.
        for _ in range(6):
            use_text_masker(_native.mask_text)
            best["ours"] = max(best["ours"], calls_per_second(ours, call))
            use_text_masker(lambda text: mask_pii(mask_url_secrets(text)))
            best["plain"] = max(best["plain"], calls_per_second(plain, call))
        use_text_masker(_native.mask_text)
        print(f"{name}:")
        print(f"  ours:  {best['ours']:,.0f} calls/s")
        print(f"  plain: {best['plain']:,.0f} calls/s")
        print(f"  ratio: {best['ours'] / best['plain']:.2f}x")


if __name__ == "__main__":
    main()
