"""A stream of a few items and a host's relay over it, holding what it is given beside the stream: what a host drops
on a loop that then stays idle, in the tests of the look at dropped streams and in its benchmark."""

from collections.abc import AsyncIterator
from typing import Any


async def items() -> AsyncIterator[int]:
    for item in range(3):
        yield item


async def relay(inner: AsyncIterator[int], luggage: Any = None) -> AsyncIterator[int]:
    async for item in inner:
        yield item
