"""Filling the environment from a dotenv file, as some example programs do while they load."""

import dotenv


def load_env_file(*, override: bool = False) -> None:
    """Load the nearest dotenv file into the environment; a missing file is not an error.

    With `override` the file's values replace variables already set; without it they keep theirs.
    """
    # Looked up at call time so a host (or a test) can swap the loader.
    dotenv.load_dotenv(override=override)
