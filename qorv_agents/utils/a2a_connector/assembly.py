"""One remote task's artifacts and answer, assembled by the protocol's rules whichever way they arrive.

Streamed pieces (an artifact update with `append` adds its parts to the artifact with the same id;
without it, the piece replaces that artifact; an append to an artifact not seen is that artifact's tail, its
start not received) and whole tasks (each artifact of a `Task` whole, from a
stream's closing event, `message/send` or `tasks/get`) go through the same `TaskAssembly`, so a remote
task reads the same however it came. The text parts of one streamed piece are lines, joined by a line
break; pieces appended to one artifact are joined as they came (they are one text, which must not gain a
character between pieces), as are the parts of a whole task's artifact: a stored task keeps appended
pieces as its parts, so nothing tells them apart from the parts of one piece there, and the text streamed
in pieces wins. Artifacts are kept apart by a line break.
Every file part of an artifact is kept, each its own entry. Texts are joined once, when the answer is asked for, so assembling
pieces costs time linear in their number and size.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from typing import Any

from a2a.types import Artifact, FilePart, TextPart

from qorv_agents.utils.a2a_connector.artifact_updates import file_content_fields
from qorv_agents.utils.a2a_connector.nested_json import json_digest, json_text_size
from qorv_agents.utils.a2a_connector.records import (
    FINAL_RESPONSE_ARTIFACT,
    STREAMED_ANSWER_ARTIFACT,
    ArtifactInfo,
    public_metadata,
)


def _text_of(parts: Sequence[Any]) -> list[str]:
    return [part.root.text for part in parts if isinstance(part.root, TextPart)]


def _files_of(parts: Sequence[Any]) -> list[Any]:
    return [part.root.file for part in parts if isinstance(part.root, FilePart)]


def file_description(file_info: Any, artifact_name: str | None) -> str:
    """The text that stands for one file: its name and what carries its content."""
    file_name = getattr(file_info, "name", None) or artifact_name
    return str(file_content_fields(file_info, file_name)["content"])


def artifact_entries(
    artifact_id: str, name: str | None, description: str | None, parts: Sequence[Any], part_count: int
) -> list[dict[str, Any]]:
    """The artifact entries of `parts` of one artifact: one for its text, one for each file, in order."""
    entries: list[dict[str, Any]] = []
    has_text_entry = False
    for part in parts:
        root = part.root
        if isinstance(root, TextPart) and not has_text_entry:
            has_text_entry = True
            entries.append(
                ArtifactInfo(
                    artifact_id=artifact_id, name=name, content_type="text", description=description, parts=part_count
                ).model_dump()
            )
        elif isinstance(root, FilePart):
            entries.append(_file_entry(artifact_id, name, description, root.file, part_count))
    return entries


def _file_entry(artifact_id: str, name: str | None, description: str | None, file_info: Any, part_count: int) -> dict[str, Any]:
    file_bytes = getattr(file_info, "bytes", None)
    file_uri = getattr(file_info, "uri", None)
    return ArtifactInfo(
        artifact_id=artifact_id,
        name=name,
        content_type="file",
        mime_type=getattr(file_info, "mime_type", None),
        file_name=getattr(file_info, "name", None) or name,
        has_file_data=bool(file_bytes),
        has_file_uri=bool(file_uri) and not file_bytes,
        file_data=file_bytes or None,
        file_uri=None if file_bytes else file_uri,
        description=description,
        parts=part_count,
    ).model_dump()


# What one kept part object is counted as, beside its text or file data, in what an assembly holds.
KEPT_PART_BYTES = 1024
# What one kept metadata entry is counted as, beside its JSON text: what its key costs an answer's
# bound when it is read (a string weighs 4 elements of 8 bytes), so an answer read within its bound
# is kept within it.
KEPT_ENTRY_BYTES = 32


def _piece_digest(parts: Sequence[Any]) -> bytes:
    return json_digest([part.root for part in parts])


def _file_size(file_info: Any) -> int:
    return len(getattr(file_info, "bytes", None) or getattr(file_info, "uri", None) or "")


def metadata_entry_size(key: str, value: Any) -> int:
    """What one metadata entry is counted as in what an assembly holds: its JSON text and an entry's cost."""
    return len(key) + json_text_size(value) + KEPT_ENTRY_BYTES


@dataclass
class AssembledArtifact:
    """One artifact as assembled so far: what its entries need of its parts, how many it has, and the texts
    of its text parts (joined when asked).

    Pieces appended one by one are not kept as parts: a text streamed in a hundred thousand small pieces
    would cost a kilobyte a piece. Their texts are merged as they come, each merge at least doubling, so
    a few strings hold them. `held` is what the artifact costs: its texts, its files' data,
    `KEPT_PART_BYTES` for each part kept, its name and description, and its metadata (each entry by
    `metadata_entry_size`, a key sent again replacing what it held).
    """

    artifact_id: str
    name: str | None
    description: str | None
    kept: list[Any] = field(default_factory=list)
    part_count: int = 0
    texts: list[str] = field(default_factory=list)
    metadata: dict[str, Any] = field(default_factory=dict)
    # The digest of the one piece that made it, none once pieces were appended (to tell a piece repeated).
    piece_digest: bytes | None = None
    held: int = 0
    has_text: bool = False
    metadata_sizes: dict[str, int] = field(default_factory=dict)
    metadata_held: int = 0  # what the metadata holds, of `held`
    # Its entries (one for each kept part), made when asked for and kept until the artifact changes.
    made_entries: list[dict[str, Any]] | None = None
    # Its first piece was an append: the pieces before it were not received here, so its text is only a tail.
    missed_start: bool = False

    def __post_init__(self) -> None:
        self.held += len(self.name or "") + len(self.description or "")

    def add(self, parts: Sequence[Any], *, lines: bool = False) -> None:
        """Add `parts` (with `lines`, the parts of one streamed piece: its texts are lines)."""
        added = 0
        line_break = ""
        for part in parts:
            root = part.root
            if isinstance(root, TextPart):
                text = line_break + root.text
                line_break = "\n" if lines else ""
                added += len(text)
                self.texts.append(text)
                while len(self.texts) > 1 and len(self.texts[-1]) >= len(self.texts[-2]):
                    last = self.texts.pop()
                    self.texts[-1] += last
            # What the entries need: the first text part (where the text's entry goes) and every file.
            if isinstance(root, FilePart) or (isinstance(root, TextPart) and not self.has_text):
                self.has_text = self.has_text or isinstance(root, TextPart)
                self.kept.append(part)
                added += KEPT_PART_BYTES + (_file_size(root.file) if isinstance(root, FilePart) else 0)
        self.part_count += len(parts)
        self.held += added
        if parts:
            self.made_entries = None  # every entry carries the count of parts: made again when next asked for

    def rename(self, name: str | None, description: str | None) -> None:
        self.held += len(name or "") + len(description or "") - len(self.name or "") - len(self.description or "")
        if (name, description) == (self.name, self.description):
            return
        self.name, self.description = name, description
        self.made_entries = None

    def merge_metadata(self, metadata: dict[str, Any] | None) -> None:
        for key, value in (metadata or {}).items():
            size = metadata_entry_size(key, value)
            grown = size - self.metadata_sizes.get(key, 0)
            self.held += grown
            self.metadata_held += grown
            self.metadata_sizes[key] = size
            self.metadata[key] = value

    def take_metadata(self, other: AssembledArtifact) -> None:
        """Take over the metadata of the artifact this one replaces (its own is empty yet)."""
        self.metadata, self.metadata_sizes = other.metadata, other.metadata_sizes
        self.held += other.metadata_held
        self.metadata_held = other.metadata_held

    def text(self) -> str:
        return "".join(self.texts)

    def file_descriptions(self) -> str:
        return "\n".join(file_description(file_info, self.name) for file_info in _files_of(self.kept))

    def entries(self) -> list[dict[str, Any]]:
        if self.made_entries is None:
            self.made_entries = artifact_entries(self.artifact_id, self.name, self.description, self.kept, self.part_count)
        return self.made_entries


@dataclass(frozen=True)
class Piece:
    """What one streamed piece brought: its text (or its files' descriptions) and its entries."""

    content: str
    entries: list[dict[str, Any]]
    is_answer: bool
    repeated: bool


class TaskAssembly:
    """The artifacts of one remote task by id, in order of first arrival.

    With `listing`, `listed` is every artifact's entries in that order (the answer artifact's apart: it
    is the record's content). A new artifact's entries are added at its end as it arrives; an artifact
    that changes (a piece appended or replacing it) only marks the list stale, and `settle` makes it
    again, in place, when the entries are asked for (a record that carries them, the call's end). Every
    entry of an artifact carries its count of parts, so keeping the list exact at every piece would cost
    each piece time in proportion to the artifact's entries: files appended one by one would cost the
    square of their number. Without `listing`, the entries are made when asked for (at the task's end).
    """

    def __init__(self, *, listing: bool = False) -> None:
        self.listing = listing
        self.artifacts: dict[str, AssembledArtifact] = {}
        self.held = 0  # what the artifacts cost together (see `AssembledArtifact`)
        self.listed: list[dict[str, Any]] = []
        self._stale = False

    def add_piece(self, artifact: Artifact, append: bool | None, metadata: dict[str, Any] | None = None) -> Piece | None:
        """Add one streamed piece; none when it carries neither text nor a file."""
        parts = list(artifact.parts or [])
        texts = _text_of(parts)
        files = _files_of(parts)
        if not texts and not files:
            return None
        known = self.artifacts.get(artifact.artifact_id)
        repeated = False
        if append and known is not None:
            before = known.held
            known.add(parts, lines=True)
            known.piece_digest = None
            known.rename(artifact.name or known.name, artifact.description or known.description)
            known.merge_metadata(public_metadata(artifact.metadata))
            known.merge_metadata(metadata)
            self.held += known.held - before
            current = known
            self._relist(current, new=False)
        else:
            digest = _piece_digest(parts)
            repeated = known is not None and known.piece_digest == digest and known.name == artifact.name
            current = self._replace(artifact, lines=True, metadata=metadata)
            current.piece_digest = digest
            current.missed_start = bool(append)
        content = "\n".join(texts) or "\n".join(file_description(file_info, current.name) for file_info in files)
        entries = (
            []
            if current.name == FINAL_RESPONSE_ARTIFACT
            else artifact_entries(current.artifact_id, current.name, current.description, parts, current.part_count)
        )
        is_answer = current.name in (FINAL_RESPONSE_ARTIFACT, STREAMED_ANSWER_ARTIFACT)
        return Piece(content, entries, is_answer, repeated)

    def add_task_artifacts(self, artifacts: Sequence[Artifact] | None) -> None:
        """Take a whole task's artifacts: each replaces the one with its id; those it does not name stay."""
        for artifact in artifacts or []:
            self._replace(artifact)

    def _replace(self, artifact: Artifact, *, lines: bool = False, metadata: dict[str, Any] | None = None) -> AssembledArtifact:
        assembled = AssembledArtifact(artifact.artifact_id, artifact.name, artifact.description)
        assembled.add(list(artifact.parts or []), lines=lines)
        previous = self.artifacts.get(artifact.artifact_id)
        if previous is not None:
            self.held -= previous.held
            assembled.take_metadata(previous)
        # An artifact's own metadata (a stored task's answer carries the run's usage there), then its event's.
        assembled.merge_metadata(public_metadata(artifact.metadata))
        assembled.merge_metadata(metadata)
        self.held += assembled.held
        # A replacement keeps the artifact's place among the others.
        self.artifacts[artifact.artifact_id] = assembled
        self._relist(assembled, new=previous is None)
        return assembled

    def _relist(self, artifact: AssembledArtifact, *, new: bool) -> None:
        """Add a new artifact's entries to `listed`, or mark it stale for a changed one, when listing."""
        if not self.listing:
            return
        if new and not self._stale:
            self.listed.extend([] if artifact.name == FINAL_RESPONSE_ARTIFACT else artifact.entries())
        else:
            self._stale = True

    def kept_parts(self) -> int:
        """How many parts the artifacts keep (each counted `KEPT_PART_BYTES` in `held`)."""
        return sum(len(artifact.kept) for artifact in self.artifacts.values())

    def settle(self) -> None:
        """Bring `listed` up to date, in place (callers hold it)."""
        if self._stale:
            self.listed[:] = self._all_entries()
            self._stale = False

    def _all_entries(self) -> list[dict[str, Any]]:
        return [
            entry
            for artifact in self.artifacts.values()
            if artifact.name != FINAL_RESPONSE_ARTIFACT
            for entry in artifact.entries()
        ]

    def entries(self) -> list[dict[str, Any]]:
        """Every artifact's entries, in order of first arrival; the answer artifact is the record's content.

        Copies: a record handed out does not change as the artifacts do.
        """
        if self.listing:
            self.settle()
            return [dict(entry) for entry in self.listed]
        return [dict(entry) for entry in self._all_entries()]

    def answer_metadata(self) -> dict[str, Any]:
        """Metadata the remote sent with its answer pieces."""
        merged: dict[str, Any] = {}
        for artifact in self.artifacts.values():
            if artifact.name in (FINAL_RESPONSE_ARTIFACT, STREAMED_ANSWER_ARTIFACT):
                merged.update(artifact.metadata)
        return merged

    def answer(self, status_text: str) -> str:
        """The whole answer of a completed task (see `answer_and_start`)."""
        return self.answer_and_start(status_text)[0]

    def answer_and_start(self, status_text: str) -> tuple[str, bool]:
        """The whole answer of a completed task, from the first of these that has any text, and whether it holds
        its start (no artifact it draws on began with a piece appended to one never seen).

        The answer artifact; the streamed answer artifact; every text artifact; the completion
        message's own text; every file's description. Artifacts are the task's output: a closing word
        such as "Done." does not stand in for the answer.
        """

        def joined(
            keep: Callable[[AssembledArtifact], bool], text: Callable[[AssembledArtifact], str]
        ) -> tuple[str, bool]:
            drawn = [(value, item) for item in self.artifacts.values() if keep(item) and (value := text(item))]
            return "\n".join(value for value, _ in drawn), not any(item.missed_start for _, item in drawn)

        for keep in (
            lambda artifact: artifact.name == FINAL_RESPONSE_ARTIFACT,
            lambda artifact: artifact.name == STREAMED_ANSWER_ARTIFACT,
            lambda artifact: True,
        ):
            answer, whole = joined(keep, AssembledArtifact.text)
            if answer:
                return answer, whole
        if status_text:
            return status_text, True
        return joined(lambda artifact: True, AssembledArtifact.file_descriptions)
