import pytest

from qorv_agents.memory.base import BaseMemory, ChatMessage
from qorv_agents.memory.simple_memory import SimpleMemory


def test_new_memory_is_empty_and_offers_its_list_as_chat_history():
    memory = SimpleMemory()
    assert memory.get_messages() == []
    assert memory.get_memory_variables() == {"chat_history": []}
    assert memory.get_memory_variables()["chat_history"] is memory.get_messages()


def test_add_record_then_role_and_content_keeps_order():
    memory = SimpleMemory()
    record = ChatMessage(role="user", content="hi")
    memory.add_message(record)
    memory.add_message("assistant", "hello")
    first, second = memory.get_messages()
    assert first is record
    assert second == ChatMessage(role="assistant", content="hello")


@pytest.mark.parametrize(
    ("args", "expected"),
    [
        (("user",), "user"),
        (("user", ""), ChatMessage(role="user", content="")),
    ],
)
def test_content_alone_decides_whether_a_record_is_built(args, expected):
    memory = SimpleMemory()
    memory.add_message(*args)
    assert memory.get_messages() == [expected]


def test_content_beside_a_record_is_refused_and_nothing_is_added():
    memory = SimpleMemory()
    with pytest.raises(TypeError, match="role text"):
        memory.add_message(ChatMessage(role="user", content="hi"), "again")
    assert memory.get_messages() == []


def test_add_messages_goes_through_add_message_in_order():
    added = []

    class Recording(SimpleMemory):
        def add_message(self, message_or_role, content=None):
            added.append(message_or_role)
            super().add_message(message_or_role, content)

    memory = Recording()
    messages = [ChatMessage(role="user", content=str(n)) for n in range(3)]
    memory.add_messages([])
    assert added == []
    memory.add_messages(messages)
    assert added == messages
    assert memory.get_messages() == messages


def test_clear_replaces_the_list_and_later_additions_show_in_the_live_list():
    memory = SimpleMemory()
    memory.add_message("user", "one")
    before = memory.get_messages()
    memory.clear()
    assert memory.get_messages() == []
    assert len(before) == 1
    live = memory.get_messages()
    memory.add_message("user", "two")
    assert live == [ChatMessage(role="user", content="two")]


@pytest.mark.parametrize("missing", ["get_messages", "add_message", "clear"])
def test_memory_missing_an_operation_cannot_be_instantiated(missing):
    namespace = {name: getattr(SimpleMemory, name) for name in ("get_messages", "add_message", "clear")}
    del namespace[missing]
    with pytest.raises(TypeError):
        type("Partial", (BaseMemory,), namespace)()


@pytest.mark.parametrize(
    ("messages", "given"),
    [
        ("hello", "str"),
        (b"hello", "bytes"),
        (ChatMessage(role="user", content="hi"), "ChatMessage"),
        ({"role": "user", "content": "hi"}, "dict"),
        (None, "NoneType"),
    ],
    ids=["text", "bytes", "one record", "a map", "none"],
)
def test_add_messages_refuses_what_is_no_sequence_of_messages_and_keeps_the_memory(messages, given):
    # Iterating these would store characters, field pairs or keys as messages.
    memory = SimpleMemory()
    memory.add_message("user", "kept")
    with pytest.raises(TypeError, match=f"add_messages takes a sequence of messages, got {given}"):
        memory.add_messages(messages)
    assert memory.get_messages() == [ChatMessage(role="user", content="kept")]


def test_add_messages_takes_any_iterable_of_records():
    memory = SimpleMemory()
    memory.add_messages(ChatMessage(role="user", content=str(n)) for n in range(2))
    assert [m.content for m in memory.get_messages()] == ["0", "1"]


@pytest.mark.parametrize(
    "own",
    [lambda memory: memory.get_messages(), lambda memory: iter(memory.get_messages()), lambda memory: (m for m in memory.get_messages())],
    ids=["list", "iterator", "generator"],
)
def test_the_memorys_own_messages_are_added_to_it_once(own):
    # Iterated live, the list grew as it was read and the call never ended.
    memory = SimpleMemory()
    memory.add_message("user", "one")
    memory.add_message("assistant", "two")
    memory.add_messages(own(memory))
    assert [m.content for m in memory.get_messages()] == ["one", "two", "one", "two"]


def test_what_an_iterable_gave_before_it_failed_stays_added():
    def two_then_a_failure():
        yield ChatMessage(role="user", content="0")
        yield ChatMessage(role="user", content="1")
        raise ConnectionError("the source went away")

    memory = SimpleMemory()
    with pytest.raises(ConnectionError):
        memory.add_messages(two_then_a_failure())
    assert [m.content for m in memory.get_messages()] == ["0", "1"]
