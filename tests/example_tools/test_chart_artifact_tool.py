import sys

import pytest
from langgraph.types import Command
from pydantic import ValidationError

from qorv_agents.examples.tools.langchain_graph_artifact_tool import GraphArtifactCommandTool

BAR = (0x4C, 0x78, 0xA8)
LINE = (0xF5, 0x85, 0x18)
WHITE = (255, 255, 255)
INVALID = "Invalid input: labels and values must be non-empty and equal length."


@pytest.fixture
def drawn(monkeypatch):
    """Every shape the chart draws, as (kind, coordinates, fill), in drawing order."""
    from PIL import ImageDraw

    calls = []
    for kind in ("line", "rectangle", "ellipse"):
        original = getattr(ImageDraw.ImageDraw, kind)

        def record(self, xy, *args, _kind=kind, _original=original, **kwargs):
            calls.append((_kind, [tuple(p) for p in xy], kwargs.get("fill")))
            return _original(self, xy, *args, **kwargs)

        monkeypatch.setattr(ImageDraw.ImageDraw, kind, record)
    return calls


def shapes(calls, kind):
    return [xy for k, xy, _ in calls if k == kind]


def test_defaults_draw_three_bars_and_report_the_chart(drawn, artifacts):
    command = GraphArtifactCommandTool().invoke({})

    assert isinstance(command, Command)
    update = command.update
    assert update["result"] == "Generated tiny bar chart 'Chart' with 3 points as chart.png"
    assert update["metadata"] == {
        "last_chart": {"name": "chart.png", "chart_type": "bar", "title": "Chart", "num_points": 3, "size": "64x64"}
    }
    [artifact] = update["artifacts"]
    assert (artifact["name"], artifact["description"], artifact["mime_type"]) == (
        "chart.png",
        "Tiny bar chart: Chart",
        "image/png",
    )
    assert drawn[:2] == [("line", [(5, 56), (61, 56)], "black"), ("line", [(5, 56), (5, 5)], "black")]
    assert shapes(drawn, "rectangle") == [[(9, 31), (19, 56)], [(28, 5), (38, 56)], [(46, 18), (56, 56)]]

    image = artifacts.open_png(artifact)
    assert (image.size, image.mode) == ((64, 64), "RGB")
    assert image.getpixel((0, 0)) == WHITE
    assert image.getpixel((9, 31)) == image.getpixel((19, 55)) == BAR
    assert image.getpixel((8, 40)) == image.getpixel((20, 40)) == WHITE


def test_line_chart_joins_the_points_and_dots_them(drawn, artifacts):
    command = GraphArtifactCommandTool().invoke({"chart_type": "line"})

    points = [(14, 31), (33, 5), (51, 18)]
    assert ("line", points, "#F58518") in drawn
    assert shapes(drawn, "ellipse") == [[(x - 1, y - 1), (x + 1, y + 1)] for x, y in points]
    assert artifacts.open_png(command.update["artifacts"][0]).getpixel((33, 5)) == LINE


def test_one_line_value_is_a_dot_without_a_line(drawn):
    GraphArtifactCommandTool().invoke({"chart_type": "line", "labels": ["x"], "values": [3.0]})
    assert [kind for kind, _, _ in drawn] == ["line", "line", "ellipse"]
    assert shapes(drawn, "ellipse") == [[(32, 4), (34, 6)]]


@pytest.mark.parametrize(
    ("args", "axes", "rectangles"),
    [
        (
            {"width": 16, "height": 16},
            [[(3, 10), (14, 10)], [(3, 10), (3, 3)]],
            None,
        ),
        # A scale of at least 1.0: small values stay small.
        (
            {"width": 40, "height": 30, "labels": ["a", "b"], "values": [0.2, 0.5]},
            None,
            [[(6, 20), (16, 24)], [(24, 14), (34, 24)]],
        ),
    ],
)
def test_geometry_follows_the_size(drawn, args, axes, rectangles):
    GraphArtifactCommandTool().invoke(args)
    if axes is not None:
        assert shapes(drawn, "line") == axes
    if rectangles is not None:
        assert shapes(drawn, "rectangle") == rectangles


def test_ten_narrow_bars_skip_one_column(drawn):
    GraphArtifactCommandTool().invoke({"width": 16, "height": 16, "labels": list("abcdefghij"), "values": [1.0] * 10})
    assert [xy[0][0] for xy in shapes(drawn, "rectangle")] == [3, 4, 5, 6, 7, 9, 10, 11, 12, 13]
    assert all(left == right for (left, _), (right, _) in shapes(drawn, "rectangle"))


def test_large_sizes_are_clamped_to_64(artifacts):
    command = GraphArtifactCommandTool().invoke({"width": 128, "height": 40, "image_name": "wide"})
    assert command.update["metadata"]["last_chart"]["size"] == "64x40"
    assert artifacts.open_png(command.update["artifacts"][0]).size == (64, 40)


@pytest.mark.parametrize(
    "args",
    [
        {"labels": ["a", "b"]},
        {"labels": ["a"], "values": [1.0, 2.0]},
    ],
)
def test_unequal_lists_give_only_the_invalid_input_text(args):
    command = GraphArtifactCommandTool().invoke(args)
    assert command.update == {"result": INVALID}


@pytest.mark.parametrize(
    "args",
    [
        {"width": 15},
        {"height": 129},
        {"chart_type": "pie"},
        {"values": ["ten", "x", "y"]},
        {"values": [float("nan"), 1.0, 2.0]},
        {"values": [float("inf"), 1.0, 2.0]},
    ],
)
def test_invalid_arguments_are_refused_before_drawing(args, drawn):
    with pytest.raises(ValidationError):
        GraphArtifactCommandTool().invoke(args)
    assert drawn == []


@pytest.mark.parametrize("chart_type", ["bar", "line"])
def test_negative_values_hang_below_the_baseline(chart_type, drawn, artifacts):
    command = GraphArtifactCommandTool().invoke(
        {"chart_type": chart_type, "labels": ["a", "b", "c"], "values": [-5.0, 10.0, -1e308]}
    )
    image = artifacts.open_png(command.update["artifacts"][0])
    assert image.size == (64, 64)
    if chart_type == "bar":
        # -5 of a scale of 10 is half the plot height (51) below the baseline at 56.
        assert shapes(drawn, "rectangle")[0] == [(9, 56), (19, 81)]
        assert image.getpixel((14, 63)) == BAR


def test_without_pillow_the_run_fails(monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)
    with pytest.raises(ImportError):
        GraphArtifactCommandTool().invoke({})
