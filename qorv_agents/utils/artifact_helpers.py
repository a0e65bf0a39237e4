"""Artifact payloads for tool outputs, and the responses and commands that carry them."""

import base64
import copy
import hashlib
import json
from collections.abc import Mapping
from enum import Enum
from typing import Any

from deprecated import deprecated
from langgraph.types import Command
from pydantic import ValidationError
from pydantic_core import to_json
from qorv_core.json_text import json_text, shown_text

from qorv_agents.a2a.types import Artifact, ArtifactType, MimeType, get_mime_type_from_filename


# Entries that describe a file without making it another file.
_DESCRIBING_ENTRIES = frozenset({"description", "metadata"})


def file_identity(payload: Mapping[Any, Any]) -> str:
    """SHA-256 hex digest of what makes a file payload the file it is, to hand each file on once.

    Every entry counts (data, link, name, MIME type, text, ...), in any order, but the description and
    metadata: two files given by link alone differ by their links, the same file found again does not.
    """
    entries = sorted(
        (_identity_text(key), _identity_text(value))
        for key, value in payload.items()
        if key not in _DESCRIBING_ENTRIES
    )
    return hashlib.sha256(json.dumps(entries).encode("utf-8")).hexdigest()


def _identity_text(value: Any) -> str:
    """A value's text for `file_identity`: an enum member by its value, text as it is, anything else as shown."""
    if isinstance(value, Enum):
        value = value.value
    return value if isinstance(value, str) else shown_text(value)


# Values a peer's JSON writer takes as they are ("data" may be the file's bytes).
_WRITTEN_AS_THEY_ARE = (str, bytes, int, float, bool, type(None))


def writable_file(payload: dict[str, Any]) -> dict[str, Any]:
    """A file payload a peer can write: the payload itself when JSON writes all of it, else a copy with what JSON
    cannot write (a lock or a client in its metadata) as its text, at any depth, so that a task holding the file can
    be sent and read back. The payload itself is never changed."""
    written = {key: _writable(value) for key, value in payload.items()}
    if all(written[key] is value for key, value in payload.items()):
        return payload
    return written


def _writable(value: Any) -> Any:
    if isinstance(value, _WRITTEN_AS_THEY_ARE):
        return value
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value) if isinstance(value, bytearray) else value.tobytes()  # its bytes, as bytes are written
    try:
        json.dumps(value)
        return value
    except RecursionError:
        # Nested past what JSON's writer goes: no text of it would be read back either; kept as the run has it.
        return value
    except (TypeError, ValueError):
        pass
    try:
        return json.loads(json_text(value))
    except RecursionError:
        return value  # its text nested past what JSON's reader goes: kept as the run has it, as above
    except ValueError:
        # A value holding itself has no JSON.
        return shown_text(value)


# The A2A SDK's writer gives up on a value nested past a depth of its own (about 250 levels, the levels of the task
# and the response holding the value counted): a value it writes inside this many more levels leaves it room.
_SDK_WRITER_ROOM = 50


def served_value(value: Any) -> Any:
    """`value` as a served task holds it, so that the task can be sent and read back: the value itself where the A2A
    SDK's writer takes it (a time, a set, a UUID as it writes them), else a copy JSON writes, what that writer cannot
    (a host's object, an exception, a class) as its text; a value nested past what it writes (some 200 levels) is its
    JSON text. The value itself is never changed."""
    if _sdk_writes(value):
        return value
    try:
        text = json_text(value)
    except (ValueError, RecursionError):
        return shown_text(value)
    try:
        written = json.loads(text)
    except (ValueError, RecursionError):
        return text  # nested past what JSON's reader goes
    return written if _sdk_writes(written) else text


def _sdk_writes(value: Any) -> bool:
    """Whether the A2A SDK's writer writes `value`, with room to nest it in a task and a response."""
    for _ in range(_SDK_WRITER_ROOM):
        value = [value]
    try:
        to_json(value)
    except Exception:  # noqa: BLE001 - whatever the writer refuses, every read of the task would fail on it
        return False
    return True


class ArtifactHandler:
    """Builds validated artifact payloads, optionally remembering them by content hash."""

    def __init__(self) -> None:
        self._artifact_cache: dict[str, dict[str, Any]] = {}

    def create_artifact(
        self,
        result: str,
        data: bytes | str,
        artifact_name: str,
        artifact_description: str = "",
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Return {"result", "artifact"}.

        Text `data` under a binary MIME type must already be Base64.
        """
        mime = self._infer_mime_type(artifact_name, mime_type)
        b64_data = self._encode_to_base64(data, self._is_text_mime(mime))

        artifact_hash = None
        if enable_deduplication:
            artifact_hash = self.generate_artifact_hash(b64_data, artifact_name, mime)
            cached = self._artifact_cache.get(artifact_hash)
            if cached is not None:
                # A copy each time: a caller that changes its payload must not change the next one.
                payload = copy.deepcopy(cached["artifact"])
                return {"result": f"Using cached artifact: {payload['name']}", "artifact": payload}

        payload = self._build_artifact_payload(b64_data, artifact_name, artifact_description, mime)
        handler_result = {"result": result, "artifact": payload}
        if artifact_hash is not None:
            self._artifact_cache[artifact_hash] = {"result": result, "artifact": copy.deepcopy(payload)}
        return handler_result

    @deprecated(version="0.4.0", reason="Use create_artifact(...) which handles text and binary.")
    def create_file_artifact(
        self,
        result: str,
        artifact_data: bytes | str,
        artifact_name: str,
        artifact_description: str = "",
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Deprecated. Use create_artifact instead."""
        return self.create_artifact(
            result=result,
            data=artifact_data,
            artifact_name=artifact_name,
            artifact_description=artifact_description,
            mime_type=mime_type,
            enable_deduplication=enable_deduplication,
        )

    @deprecated(version="0.4.0", reason="Use create_artifact(...) which handles text and binary.")
    def create_text_artifact(
        self,
        result: str,
        artifact_text: str,
        artifact_name: str,
        artifact_description: str = "",
        mime_type: str | None = None,
        enable_deduplication: bool = True,
    ) -> dict[str, Any]:
        """Deprecated. Use create_artifact instead."""
        return self.create_artifact(
            result=result,
            data=artifact_text,
            artifact_name=artifact_name,
            artifact_description=artifact_description,
            mime_type=mime_type,
            enable_deduplication=enable_deduplication,
        )

    def create_error_response(self, error_message: str) -> str:
        return f"Error: {error_message}"

    def clear_cache(self) -> None:
        self._artifact_cache.clear()

    def get_cache_size(self) -> int:
        return len(self._artifact_cache)

    @staticmethod
    def generate_artifact_hash(artifact_data: str, name: str, mime_type: str) -> str:
        """SHA-256 hex digest of "data:name:mime_type" (the description is not part of it)."""
        # an enum member contributes its value, never its qualified name
        parts = (p.value if isinstance(p, Enum) else p for p in (artifact_data, name, mime_type))
        text = ":".join(parts)
        return hashlib.sha256(text.encode("utf-8")).hexdigest()

    def _infer_mime_type(self, artifact_name: str, override_mime_type: str | None) -> str:
        if override_mime_type:
            return override_mime_type
        return get_mime_type_from_filename(artifact_name)

    def _is_text_mime(self, mime: str) -> bool:
        return mime.startswith("text/") or mime == MimeType.APPLICATION_JSON.value

    def _encode_to_base64(self, data: bytes | str, treat_as_text: bool) -> str:
        if treat_as_text:
            if isinstance(data, str):
                raw = data.encode("utf-8")
            elif isinstance(data, bytes):
                raw = data
            else:
                raise TypeError("data must be bytes or str")
            return base64.b64encode(raw).decode("ascii")
        if isinstance(data, bytes):
            return base64.b64encode(data).decode("ascii")
        if isinstance(data, str):
            # binary content given as text is taken to be Base64 already; Artifact checks it
            return data
        raise TypeError("data must be bytes or str")

    def _build_artifact_payload(
        self, b64_data: str, name: str, description: str, mime: str
    ) -> dict[str, Any]:
        artifact = Artifact(
            artifact_type=ArtifactType.FILE,
            data=b64_data,
            name=name,
            description=description,
            mime_type=mime,
        )
        return artifact.model_dump()


_default_handler = ArtifactHandler()


def _metadata_into(update: dict[str, Any], metadata_update: dict[str, Any] | None) -> None:
    if metadata_update:
        update["metadata"] = metadata_update


def create_artifact_command(
    result: str,
    artifact_data: bytes | str,
    artifact_name: str,
    artifact_description: str = "",
    mime_type: str | None = None,
    metadata_update: dict[str, Any] | None = None,
) -> Command:
    """A Command carrying the agent's text, one artifact and an optional metadata change."""
    handler_result = _default_handler.create_artifact(
        result=result,
        data=artifact_data,
        artifact_name=artifact_name,
        artifact_description=artifact_description,
        mime_type=mime_type,
        enable_deduplication=False,
    )
    update: dict[str, Any] = {
        "result": handler_result["result"],
        "artifacts": [handler_result["artifact"]],
    }
    _metadata_into(update, metadata_update)
    return Command(update=update)


def create_multiple_artifacts_command(
    result: str,
    artifacts: list[Artifact | dict[str, Any]] | None = None,
    metadata_update: dict[str, Any] | None = None,
) -> Command:
    """A Command carrying several artifacts, each an Artifact or a record validated as one."""
    if not artifacts:
        raise ValueError("At least one of 'artifacts' must be provided and non-empty")

    payloads: list[dict[str, Any]] = []
    for item in artifacts:
        if isinstance(item, Artifact):
            payloads.append(item.model_dump())
        elif isinstance(item, dict):
            try:
                validated = Artifact.model_validate(item)
            except ValidationError as exc:
                raise ValueError(f"Invalid artifact dict: {exc}") from exc
            payloads.append(validated.model_dump())
        else:
            raise TypeError("artifacts items must be Artifact or dict")

    update: dict[str, Any] = {"result": result, "artifacts": payloads}
    _metadata_into(update, metadata_update)
    return Command(update=update)


def _single_artifact_response(
    result: str,
    artifact_data: bytes | str,
    artifact_name: str,
    artifact_description: str,
    mime_type: str | None,
) -> dict[str, Any]:
    handler_result = _default_handler.create_artifact(
        result=result,
        data=artifact_data,
        artifact_name=artifact_name,
        artifact_description=artifact_description,
        mime_type=mime_type,
        enable_deduplication=False,
    )
    return {"result": handler_result["result"], "artifacts": [handler_result["artifact"]]}


@deprecated(
    version="0.4.0", reason="Use create_artifact_command(...) which returns a Command update."
)
def create_artifact_response(
    result: str,
    artifact_data: bytes | str,
    artifact_name: str,
    artifact_description: str = "",
    mime_type: str | None = None,
) -> dict[str, Any]:
    """Legacy tool output {"result", "artifacts"} holding one artifact."""
    return _single_artifact_response(
        result, artifact_data, artifact_name, artifact_description, mime_type
    )


@deprecated(
    version="0.4.0", reason="Use create_artifact_command(...) which handles text and binary."
)
def create_text_artifact_response(
    result: str,
    artifact_text: str,
    artifact_name: str,
    artifact_description: str = "",
    mime_type: str | None = None,
) -> dict[str, Any]:
    """Legacy tool output {"result", "artifacts"} holding one artifact built from text."""
    # Same shape as create_artifact_response: the tool node reads only "result" and "artifacts".
    return _single_artifact_response(
        result, artifact_text, artifact_name, artifact_description, mime_type
    )


@deprecated(
    version="0.4.0",
    reason="Use create_artifact_command(...) and compose updates instead of dict responses.",
)
def create_multiple_artifacts_response(
    result: str, artifacts: list[dict[str, Any]]
) -> dict[str, Any]:
    """Legacy tool output {"result", "artifacts"} with the list passed through as given."""
    return {"result": result, "artifacts": artifacts}


def create_error_response(error_message: str) -> str:
    """A tool's error text: "Error: " followed by the message."""
    return _default_handler.create_error_response(error_message)


def extract_artifacts_from_agent_response(result: Any) -> tuple[str, list[Any]]:
    """Split a sub-agent result into (text for the calling agent, artifacts to pass on)."""
    if not isinstance(result, dict):
        return str(result), []
    text = result["output"] if "output" in result else result
    final_state = result.get("full_final_state", {})
    # a final state that is not a map carries no artifacts, as for token usage and references
    artifacts = final_state.get("artifacts", []) if isinstance(final_state, dict) else []
    if not isinstance(artifacts, list):
        artifacts = []
    return str(text), artifacts


def create_delegation_response_with_artifacts(
    result: str, artifacts: list[dict[str, Any]] | None, agent_name: str = ""
) -> Command:
    """A delegation Command: the sub-agent's text, prefixed with its name, and its artifacts."""
    text = f"[{agent_name}] {result}" if agent_name else result
    update: dict[str, Any] = {"result": text}
    if artifacts:
        update["artifacts"] = artifacts
    return Command(update=update)
