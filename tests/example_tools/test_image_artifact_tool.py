import sys

import pytest
from pydantic import ValidationError

from qorv_agents.examples.tools.image_artifact_tool import ImageArtifactTool

pytestmark = pytest.mark.filterwarnings("ignore:Call to deprecated function:DeprecationWarning")


def test_defaults_give_a_blue_png_artifact_and_a_sentence(artifacts):
    result = ImageArtifactTool().invoke({})

    assert result["result"] == "I have generated a 400x300 blue image with the text 'Sample Image'."
    [artifact] = result["artifacts"]
    assert artifact["name"] == "generated_image.png"
    assert artifact["description"] == "Generated 400x300 blue image with text: Sample Image"
    assert artifact["mime_type"] == "image/png"
    image = artifacts.open_png(artifact)
    assert (image.size, image.mode) == ((400, 300), "RGB")
    for corner in [(0, 0), (399, 0), (0, 299), (399, 299)]:
        assert image.getpixel(corner) == (0, 0, 255)
    # The text is drawn in (anti-aliased) white around the middle.
    middle = image.crop((150, 130, 250, 170))
    assert middle.getextrema()[0][1] > 200


@pytest.mark.parametrize(("width", "height"), [(100, 100), (1000, 1000)])
def test_size_bounds_are_accepted(width, height, artifacts):
    result = ImageArtifactTool().invoke({"width": width, "height": height, "color": "#102030"})
    assert artifacts.open_png(result["artifacts"][0]).size == (width, height)


@pytest.mark.parametrize("args", [{"width": 99}, {"height": 1001}])
def test_sizes_outside_the_bounds_are_refused(args):
    with pytest.raises(ValidationError):
        ImageArtifactTool().invoke(args)


def test_name_keeps_its_own_extension():
    result = ImageArtifactTool().invoke({"image_name": "report.png"})
    assert result["artifacts"][0]["name"] == "report.png.png"


def test_text_wider_than_the_image_starts_left_of_it(monkeypatch, artifacts):
    from PIL import ImageDraw

    original = ImageDraw.ImageDraw.text
    placed = []

    def record(self, xy, text, *args, **kwargs):
        placed.append(xy)
        return original(self, xy, text, *args, **kwargs)

    monkeypatch.setattr(ImageDraw.ImageDraw, "text", record)
    result = ImageArtifactTool().invoke({"width": 100, "height": 100, "text": "W" * 200})

    [(x, _)] = placed
    assert x < 0
    assert artifacts.open_png(result["artifacts"][0]).size == (100, 100)


@pytest.mark.parametrize(
    ("text", "x"),
    [("abcdefghij", 20), ("x" * 18, -4)],  # (101 - 108) // 2 rounds down, to -4
)
def test_without_a_font_the_fixed_metrics_place_the_text(monkeypatch, text, x):
    from PIL import ImageDraw, ImageFont

    def no_font():
        raise OSError("no font")

    drawn = []
    monkeypatch.setattr(ImageFont, "load_default", no_font)
    monkeypatch.setattr(ImageDraw.ImageDraw, "text", lambda self, xy, text, **kw: drawn.append((xy, text, kw)))

    ImageArtifactTool().invoke({"width": 101, "height": 100, "text": text})

    assert drawn == [((x, 44), text, {"fill": "white", "font": None})]


def test_an_unknown_colour_fails_the_call():
    with pytest.raises(ValueError):
        ImageArtifactTool().invoke({"color": "not-a-colour"})


def test_without_pillow_the_answer_is_an_error_text(monkeypatch):
    monkeypatch.setitem(sys.modules, "PIL", None)
    assert ImageArtifactTool().invoke({}) == (
        "Error: PIL (Pillow) library is not installed. Cannot generate images."
    )


async def test_awaited_call_draws_the_same_image():
    args = {"width": 120, "height": 110, "color": "green", "text": "Hi", "image_name": "hi"}
    assert await ImageArtifactTool().ainvoke(args) == ImageArtifactTool().invoke(args)
