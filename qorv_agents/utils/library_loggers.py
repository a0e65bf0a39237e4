"""The logger names of the libraries the package installs: read once from the installed metadata.

A library names its loggers after its modules (`logging.getLogger(__name__)`), so the records of every
library the package installs and drives come from loggers named after the top-level modules of the
distributions it depends on, directly or through another (with the extras asked for along the way), or
after a distribution's own name (as "google_adk" is). Deriving the names from what is installed keeps
the set right when a library moves to another one (an SDK that changes its HTTP client), with no list to
keep by hand.
"""

from __future__ import annotations

import importlib.util
import os
import re
from importlib import metadata

from packaging.markers import InvalidMarker, Marker

# The package's own loggers (found even where it runs from its source, with no metadata installed), and those
# not named after one of its modules.
_OWN_LOGGER_NAMES = (__name__.partition(".")[0], "NestedAgentTool")

_REQUIREMENT = re.compile(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[([^\]]*)\])?[^;]*(?:;(.*))?$")


def _normalized(name: str) -> str:
    return re.sub(r"[-_.]+", "_", name).lower()


def _required(requirement: str, extras: tuple[str, ...]) -> tuple[str, tuple[str, ...]] | None:
    """The distribution a requirement line names and the extras it asks for, when it applies here."""
    match = _REQUIREMENT.match(requirement)
    if match is None:
        return None
    name, asked, marker = match.groups()
    if marker and marker.strip():
        try:
            parsed = Marker(marker)
            if not any(parsed.evaluate({"extra": extra}) for extra in ("", *extras)):
                return None
        except InvalidMarker:
            return None
    return name, tuple(extra.strip() for extra in (asked or "").split(",") if extra.strip())


def _top_level_names(distribution: metadata.Distribution) -> set[str]:
    """The importable top-level names a distribution installs, from top_level.txt or else its RECORD."""
    listing = distribution.read_text("top_level.txt")
    if listing is None:
        record = distribution.read_text("RECORD") or ""
        listing = "\n".join(line.split(",", 1)[0] for line in record.splitlines())
    names = set()
    for path in listing.split():
        top, nested, _ = path.partition("/")
        if not nested and top.endswith(".py"):
            top = top[:-3]
        if top.isidentifier() and not top.startswith("__"):
            names.add(top)
    return names


def library_logger_names(root: str = "qorv-agents") -> frozenset[str]:
    """The top-level logger names of `root` and of every installed distribution it depends on."""
    installed: dict[str, metadata.Distribution] = {}
    for distribution in metadata.distributions():
        name = distribution.metadata["Name"]
        if name:
            installed.setdefault(_normalized(name), distribution)
    names: set[str] = set(_OWN_LOGGER_NAMES)
    seen: set[tuple[str, tuple[str, ...]]] = set()
    pending: list[tuple[str, tuple[str, ...]]] = [(root, ())]
    while pending:
        name, extras = pending.pop()
        key = _normalized(name)
        found = installed.get(key)
        if found is None or (key, extras) in seen:
            continue
        seen.add((key, extras))
        names.add(key)
        names.update(_top_level_names(found))
        for requirement in found.requires or ():
            required = _required(requirement, extras)
            if required is not None:
                pending.append(required)
    return frozenset(names)


def library_paths(names: frozenset[str]) -> tuple[str, ...]:
    """Where the modules of these top-level names are installed: each package's directories (with a trailing
    separator) and each lone module's file, found without importing them. A record made through the root logger
    (a library's `logging.warning(...)`) tells where it was made by its `pathname`, which starts with one of these
    when a library's code made it."""
    paths: set[str] = set()
    for name in names:
        try:
            spec = importlib.util.find_spec(name)
        except (ImportError, ValueError):
            continue
        if spec is None:
            continue
        if spec.submodule_search_locations:
            paths.update(os.path.join(location, "") for location in spec.submodule_search_locations)
        elif spec.origin and os.path.isabs(spec.origin):
            paths.add(spec.origin)
    return tuple(sorted(paths))
