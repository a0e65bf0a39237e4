import csv
import io

import pytest
from pydantic import ValidationError

from qorv_agents.examples.tools.table_generator_tool import (
    SAMPLE_CITIES,
    SAMPLE_EMAIL_DOMAINS,
    SAMPLE_NAMES,
    TableGeneratorTool,
)

pytestmark = pytest.mark.filterwarnings("ignore:Call to deprecated function:DeprecationWarning")


def csv_records(artifact, artifacts):
    text = artifacts.decode(artifact).decode("utf-8")
    return text, list(csv.reader(io.StringIO(text, newline="")))


def test_defaults_give_markdown_for_the_model_and_csv_for_the_user(artifacts):
    result = TableGeneratorTool().invoke({})

    summary, markdown = result["result"].split("\n\n")
    assert summary == "I have generated a 5-row table with columns: Name, Age, City."
    lines = markdown.split("\n")
    assert lines[:2] == ["| Name | Age | City |", "| --- | --- | --- |"]
    assert len(lines) == 7
    for line in lines[2:]:
        assert line.startswith("| ") and line.endswith(" |")
        name, age, city = line[2:-2].split(" | ")
        assert name in SAMPLE_NAMES and city in SAMPLE_CITIES and 20 <= int(age) <= 65

    [artifact] = result["artifacts"]
    assert artifact["name"] == "sample_data.csv"
    assert artifact["description"] == "Generated table with 5 rows and 3 columns"
    assert artifact["mime_type"] == "text/csv"
    text, records = csv_records(artifact, artifacts)
    assert text.count("\r\n") == 6 and text.endswith("\r\n")
    assert records[0] == ["Name", "Age", "City"]
    # The CSV holds the same rows as the markdown table.
    assert [f"| {' | '.join(row)} |" for row in records[1:]] == lines[2:]


def in_range(low, high):
    return lambda value: low <= int(value) <= high


@pytest.mark.parametrize(
    ("column", "valid"),
    [
        ("Username", SAMPLE_NAMES.__contains__),
        ("First Name", SAMPLE_NAMES.__contains__),
        ("Email Name", SAMPLE_NAMES.__contains__),
        ("Page", in_range(20, 65)),
        ("Stage", in_range(20, 65)),
        ("Message", in_range(20, 65)),
        ("Velocity", SAMPLE_CITIES.__contains__),
        ("Capacity", SAMPLE_CITIES.__contains__),
        ("Rating", in_range(1, 100)),
        ("Score", in_range(1, 100)),
    ],
)
def test_column_names_choose_the_kind_of_value(column, valid):
    data = TableGeneratorTool()._generate_sample_data(20, [column])
    assert all(valid(row[0]) for row in data)


def test_emails_and_plain_values_carry_the_row_number():
    data = TableGeneratorTool()._generate_sample_data(2, ["EMAIL", "Work email", "ID"])
    for number, (first, second, plain) in enumerate(data, start=1):
        for email in (first, second):
            user, domain = email.split("@")
            assert user == f"user{number}" and domain in SAMPLE_EMAIL_DOMAINS
        assert plain == f"Value{number}"


def test_one_row_says_one_rows():
    result = TableGeneratorTool().invoke({"rows": 1})
    assert result["result"].startswith("I have generated a 1-row table with columns: ")
    assert result["artifacts"][0]["description"] == "Generated table with 1 rows and 3 columns"


@pytest.mark.parametrize("rows", [0, 101])
def test_row_counts_outside_one_to_a_hundred_are_refused(rows):
    with pytest.raises(ValidationError):
        TableGeneratorTool().invoke({"rows": rows})


def test_a_hundred_rows_are_accepted():
    assert TableGeneratorTool().invoke({"rows": 100})["result"].count("\n") == 2 + 101


def test_no_columns_gives_empty_frames(artifacts):
    result = TableGeneratorTool().invoke({"columns": []})
    assert result["result"] == "I have generated a 5-row table with columns: .\n\n" + "\n".join(["|  |"] * 7)
    assert artifacts.decode(result["artifacts"][0]) == b"\r\n" * 6
    assert result["artifacts"][0]["description"] == "Generated table with 5 rows and 0 columns"


def test_a_comma_in_a_column_name_is_quoted_only_in_the_csv(artifacts):
    result = TableGeneratorTool().invoke({"rows": 1, "columns": ["Last, First", 'Say "hi"']})
    assert result["result"].startswith('I have generated a 1-row table with columns: Last, First, Say "hi".')
    assert '\n| Last, First | Say "hi" |\n' in result["result"]
    text, records = csv_records(result["artifacts"][0], artifacts)
    assert text.startswith('"Last, First","Say ""hi"""\r\n')
    assert records[0] == ["Last, First", 'Say "hi"']


def test_a_pipe_or_line_break_in_a_column_name_keeps_the_markdown_table_whole(artifacts):
    result = TableGeneratorTool().invoke({"rows": 1, "columns": ["In|Out", "First\nSecond"]})
    header, separator, row = result["result"].split("\n\n", 1)[1].split("\n")
    assert header == "| In\\|Out | First Second |"
    assert separator == "| --- | --- |"
    assert row == "| Value1 | Value1 |"
    _, records = csv_records(result["artifacts"][0], artifacts)
    assert records[0] == ["In|Out", "First\nSecond"]


def test_markdown_of_no_rows():
    assert TableGeneratorTool()._create_markdown_table([], ["A"]) == "| No data |\n|---------|"


async def test_awaited_call_returns_the_same_shape():
    result = await TableGeneratorTool().ainvoke({"rows": 3, "columns": ["Score"], "table_name": "t"})
    assert result["result"].startswith("I have generated a 3-row table with columns: Score.")
    assert [a["name"] for a in result["artifacts"]] == ["t.csv"]
