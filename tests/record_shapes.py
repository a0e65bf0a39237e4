"""Name/value records in the shapes a host holds a setting in, for the masking tables.

The field naming the setting, and the one holding its value, have neutral names: a record is masked for
what its name field says, not for what its fields are called.
"""

from __future__ import annotations

import collections
import dataclasses

from pydantic import BaseModel

Login = collections.namedtuple("Login", "user password")
Header = collections.namedtuple("Header", "name value")
Entry = collections.namedtuple("Entry", "name value where")
# A stack's parameter, as a deployment tool's client returns it.
Parameter = collections.namedtuple("Parameter", "ParameterKey ParameterValue")


@dataclasses.dataclass
class HeaderRecord:
    name: str
    value: str


@dataclasses.dataclass
class OptionSetting:
    """A platform's option setting, as its client returns it."""

    Namespace: str
    OptionName: str
    Value: str


class HeaderModel(BaseModel):
    key: str
    secret: str
