"""A stand-in for web search through the Google Serper API, with reference chunks."""

import copy
import json
import logging
from typing import Any, Optional

from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field
from qorv_core.schema import Chunk

logger = logging.getLogger(__name__)

MOCK_SEARCH_RESULT: dict[str, list[dict[str, str]]] = {
    "organic": [
        {
            "title": "NeoAI - Artificial Intelligence Research",
            "link": "https://neoai.example.com/",
            "snippet": (
                "NeoAI is an AI research and deployment company. Our mission is to ensure that "
                "artificial general intelligence benefits all of humanity."
            ),
        },
        {
            "title": "Wikipedia - NeoAI",
            "link": "https://en.wikipedia.org/wiki/NeoAI",
            "snippet": (
                "NeoAI is a fictional artificial intelligence research organization consisting of the "
                "for-profit NeoAI LP and its parent company, the non-profit NeoAI Foundation."
            ),
        },
    ],
    "news": [
        {
            "title": "NeoAI unveils new LLM model",
            "link": "https://news.example.com/technology/neoai-unveils-neoai-llm",
            "snippet": (
                "NeoAI has announced the release of NeoAI-LLM, a new large multimodal model that "
                "accepts image and text inputs."
            ),
        }
    ],
}


class GoogleSerperInput(BaseModel):
    """Input schema for the GoogleSerperTool."""

    query: str = Field(..., description="Search query")


class MockGoogleSerperTool(BaseTool):
    """Mock Tool to simulate Google Serper API results for testing."""

    name: str = "google_serper"
    description: str = """
    Useful for searching the web using the Google Serper API (mocked).
    Input should be a search query.
    """
    save_output_history: bool = True
    args_schema: type[BaseModel] = GoogleSerperInput

    def _run(self, query: str) -> str:
        mock_result = copy.deepcopy(MOCK_SEARCH_RESULT)
        return json.dumps(mock_result)

    def _format_agent_reference(self, tool_output: str) -> list[Chunk]:
        """The reference chunks of every entry, with running file ids across the sections."""
        parsed = self._parse_tool_output(tool_output)
        if not parsed:
            return []
        chunks: list[Chunk] = []
        file_id_counter = 0
        for section_name, section_data in parsed.items():
            if not isinstance(section_data, list):
                continue
            processed = self._process_section_items(section_name, section_data, file_id_counter)
            chunks.extend(processed["chunks"])
            file_id_counter = processed["counter"]
        return chunks

    def _parse_tool_output(self, tool_output: str) -> dict[str, Any]:
        if not isinstance(tool_output, str):
            return tool_output
        try:
            return json.loads(tool_output)
        except json.JSONDecodeError:
            logger.error("Error: Unable to parse tool_output as JSON when formatting agent references.")
            return {}

    def _process_section_items(
        self, section_name: str, section_data: list[dict[str, Any]], start_counter: int
    ) -> dict[str, Any]:
        chunks: list[Chunk] = []
        counter = start_counter
        for item in section_data:
            if not isinstance(item, dict):
                continue
            try:
                chunk = self._create_chunk_from_item(section_name, item, counter)
                if chunk is not None:
                    chunks.append(chunk)
                    counter += 1
            except Exception as e:
                logger.error(f"Error processing {section_name} result: {e}")
        return {"chunks": chunks, "counter": counter}

    def _create_chunk_from_item(self, section_name: str, item: dict[str, Any], file_id: int) -> Optional[Chunk]:
        link = item.get("link")
        if not link:
            logger.warning(f"Skipping item {file_id} from {section_name} result: Missing link")
            return None
        if "snippet" in item:
            content = item["snippet"]
        elif "title" in item:
            content = item["title"]
        else:
            content = ""
        if not content:
            logger.warning(f"Skipping item {file_id} from {section_name} result: Missing content")
            return None
        metadata = {
            "source": item.get("title", "Untitled Source"),
            "section_type": section_name,
            "source_type": "website",
            "title": item.get("title", "Untitled"),
            "link": link,
            "file_id": str(file_id),
        }
        return Chunk(content=content, metadata=metadata)
