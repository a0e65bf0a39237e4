"""A tool that fills a table with random sample data: markdown for the model, CSV for the user."""

import csv
import io
import random
from typing import Any, Dict, List, Optional

from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field

from qorv_agents.a2a.types import MimeType
from qorv_agents.utils.artifact_helpers import create_artifact_response

DEFAULT_COLUMNS = ("Name", "Age", "City")
SAMPLE_NAMES = ("Alice", "Bob", "Charlie", "Diana", "Eve", "Frank", "Grace", "Henry")
SAMPLE_CITIES = ("New York", "London", "Tokyo", "Paris", "Sydney", "Berlin", "Toronto", "Mumbai")
SAMPLE_EMAIL_DOMAINS = ("gmail.com", "yahoo.com", "outlook.com", "example.com")
NO_DATA_TABLE = "| No data |\n|---------|"


class TableGeneratorInput(BaseModel):
    """Input schema for table generator tool."""

    rows: int = Field(default=5, description="Number of rows to generate", ge=1, le=100)
    columns: List[str] = Field(default=list(DEFAULT_COLUMNS), description="Column names for the table")
    table_name: str = Field(default="sample_data", description="Name for the generated table")


def _sample_value(column: str, row_number: int) -> str:
    """One cell, its kind chosen by the first word found inside the lower-cased column name."""
    key = column.lower()
    if "name" in key:
        return random.choice(SAMPLE_NAMES)
    if "age" in key:
        return str(random.randint(20, 65))
    if "city" in key:
        return random.choice(SAMPLE_CITIES)
    if "email" in key:
        return f"user{row_number}@{random.choice(SAMPLE_EMAIL_DOMAINS)}"
    if "score" in key or "rating" in key:
        return str(random.randint(1, 100))
    return f"Value{row_number}"


def _markdown_cell(text: str) -> str:
    """The text as one markdown table cell: a bare "|" or a line break would split the table."""
    return " ".join(text.replace("|", "\\|").splitlines())


class TableGeneratorTool(BaseTool):
    """Generates a random sample table and returns it as markdown text and a CSV artifact."""

    name: str = "table_generator"
    description: str = "Generate sample data tables with specified columns and rows"
    args_schema: type[BaseModel] = TableGeneratorInput

    def _run(
        self, rows: int = 5, columns: Optional[List[str]] = None, table_name: str = "sample_data"
    ) -> Dict[str, Any]:
        if columns is None:
            columns = list(DEFAULT_COLUMNS)
        data = self._generate_sample_data(rows, columns)
        markdown = self._create_markdown_table(data, columns)
        csv_text = self._create_csv_data(data, columns)
        return create_artifact_response(
            result=f"I have generated a {rows}-row table with columns: {', '.join(columns)}.\n\n{markdown}",
            artifact_data=csv_text.encode("utf-8"),
            artifact_name=f"{table_name}.csv",
            artifact_description=f"Generated table with {rows} rows and {len(columns)} columns",
            mime_type=MimeType.TEXT_CSV,
        )

    async def _arun(
        self, rows: int = 5, columns: Optional[List[str]] = None, table_name: str = "sample_data"
    ) -> Dict[str, Any]:
        return self._run(rows, columns, table_name)

    def _generate_sample_data(self, rows: int, columns: List[str]) -> List[List[str]]:
        data = []
        for i in range(rows):
            data.append([_sample_value(column, i + 1) for column in columns])
        return data

    def _create_markdown_table(self, data: List[List[str]], columns: List[str]) -> str:
        if not data:
            return NO_DATA_TABLE
        lines = [
            "| " + " | ".join(_markdown_cell(column) for column in columns) + " |",
            "| " + " | ".join("---" for _ in columns) + " |",
        ]
        lines.extend("| " + " | ".join(row) + " |" for row in data)
        return "\n".join(lines)

    def _create_csv_data(self, data: List[List[str]], columns: List[str]) -> str:
        buffer = io.StringIO(newline="")
        writer = csv.writer(buffer, lineterminator="\r\n")
        writer.writerow(columns)
        writer.writerows(data)
        return buffer.getvalue()
