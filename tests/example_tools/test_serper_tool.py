import json
import logging

import pytest
from pydantic import ValidationError
from qorv_core.schema import Chunk

from qorv_agents.examples.tools.serper_tool import MOCK_SEARCH_RESULT, MockGoogleSerperTool

LOGGER = "qorv_agents.examples.tools.serper_tool"


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


def entry(**fields):
    return {"title": "T", "link": "https://example.com/t", "snippet": "S", **fields}


def test_every_query_gets_the_stored_result_as_one_line_of_json():
    tool = MockGoogleSerperTool()
    answers = {tool.invoke({"query": query}) for query in ("", "NeoAI", "anything else")}
    [text] = answers
    assert "\n" not in text and text.isascii()
    assert text.startswith('{"organic": [{"title": "NeoAI - Artificial Intelligence Research", "link": ')
    decoded = json.loads(text)
    assert list(decoded) == ["organic", "news"]
    assert [len(decoded["organic"]), len(decoded["news"])] == [2, 1]
    assert all(list(item) == ["title", "link", "snippet"] for items in decoded.values() for item in items)


def test_stored_result_is_never_handed_out():
    tool = MockGoogleSerperTool()
    before = json.dumps(MOCK_SEARCH_RESULT)
    json.loads(tool._run("q"))["organic"].clear()
    assert tool._run("q") == before


def test_query_is_required():
    with pytest.raises(ValidationError):
        MockGoogleSerperTool().invoke({})


def test_own_output_gives_three_numbered_references(logs):
    tool = MockGoogleSerperTool()
    chunks = tool._format_agent_reference(tool._run("q"))

    assert [type(c) for c in chunks] == [Chunk] * 3
    sections = [("organic", item) for item in MOCK_SEARCH_RESULT["organic"]] + [
        ("news", item) for item in MOCK_SEARCH_RESULT["news"]
    ]
    for number, (chunk, (section, item)) in enumerate(zip(chunks, sections)):
        assert chunk.content == item["snippet"]
        assert chunk.metadata == {
            "source": item["title"],
            "section_type": section,
            "source_type": "website",
            "title": item["title"],
            "link": item["link"],
            "file_id": str(number),
        }
    assert logs.records == []


@pytest.mark.parametrize("output", ["{}", "[]", "null", "0", {}, None])
def test_empty_outputs_give_no_references_quietly(output, logs):
    assert MockGoogleSerperTool()._format_agent_reference(output) == []
    assert logs.records == []


def test_output_that_is_not_json_is_logged_once(logs):
    assert MockGoogleSerperTool()._format_agent_reference("not json") == []
    assert [(r.levelno, r.getMessage()) for r in logs.records] == [
        (logging.ERROR, "Error: Unable to parse tool_output as JSON when formatting agent references.")
    ]


def test_unusable_entries_are_skipped_and_numbers_run_on(logs):
    output = {
        "organic": [
            entry(link=None),
            "not an entry",
            entry(snippet="", title="Has a title"),
            entry(snippet=12),
            {"title": "Title only", "link": "https://example.com/a"},
        ],
        "meta": {"ignored": True},
        "news": [{"snippet": "Snippet only", "link": "https://example.com/b"}],
    }
    chunks = MockGoogleSerperTool()._format_agent_reference(output)

    assert [(c.content, c.metadata["file_id"]) for c in chunks] == [("Title only", "0"), ("Snippet only", "1")]
    assert (chunks[1].metadata["source"], chunks[1].metadata["title"]) == ("Untitled Source", "Untitled")
    assert chunks[1].metadata["section_type"] == "news"
    messages = [(r.levelno, r.getMessage()) for r in logs.records]
    assert messages[:2] == [
        (logging.WARNING, "Skipping item 0 from organic result: Missing link"),
        (logging.WARNING, "Skipping item 0 from organic result: Missing content"),
    ]
    # The Chunk type refuses a number as content: logged, and the next entry still gets number 0.
    assert messages[2][0] == logging.ERROR
    assert messages[2][1].startswith("Error processing organic result: ")
    assert len(messages) == 3


def test_a_non_map_json_value_is_refused():
    with pytest.raises(AttributeError):
        MockGoogleSerperTool()._format_agent_reference("[1, 2]")


async def test_react_agent_takes_the_references_unless_history_is_off():
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    agent = LangGraphReactAgent(name="searcher")
    on, off = MockGoogleSerperTool(), MockGoogleSerperTool(save_output_history=False)
    call = {"id": "c1", "name": "google_serper", "args": {"query": "NeoAI"}}
    with_history = await agent._run_single_tool_call({"google_serper": on}, call, None, {"metadata": {}})
    without = await agent._run_single_tool_call({"google_serper": off}, call, None, {"metadata": {}})

    assert [c.metadata["file_id"] for c in with_history.references] == ["0", "1", "2"]
    assert without.references == []
    assert without.messages[0].content == with_history.messages[0].content
