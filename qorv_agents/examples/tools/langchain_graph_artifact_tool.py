"""A tool that draws a tiny chart and returns it as a Command: text, PNG artifact and metadata."""

import io
import math
from typing import List, Optional

from langchain_core.tools import BaseTool
from langgraph.types import Command
from pydantic import BaseModel, Field, FiniteFloat

from qorv_agents.a2a.types import MimeType
from qorv_agents.utils.artifact_helpers import create_artifact_command

MIN_SIDE = 16
MAX_DRAWN_SIDE = 64
BAR_COLOR = "#4C78A8"
LINE_COLOR = "#F58518"
INVALID_INPUT_TEXT = "Invalid input: labels and values must be non-empty and equal length."


def _default_labels() -> List[str]:
    return ["A", "B", "C"]


def _default_values() -> List[float]:
    return [10.0, 20.0, 15.0]


class GraphCommandInput(BaseModel):
    """Input schema for a tiny bar/line chart artifact tool.

    Note: width/height are clamped to a small size to keep artifacts lightweight.
    """

    chart_type: str = Field(
        default="bar", pattern="^(bar|line)$", description="Type of chart to generate (bar or line)."
    )
    labels: List[str] = Field(default=_default_labels(), description="Labels for categories")
    # Infinite or NaN values cannot be placed on the chart.
    values: List[FiniteFloat] = Field(default=_default_values(), description="Values corresponding to labels")
    title: str = Field(default="Chart", description="Chart title (metadata only)")
    width: int = Field(default=64, ge=16, le=128, description="Desired image width in px (will be clamped)")
    height: int = Field(default=64, ge=16, le=128, description="Desired image height in px (will be clamped)")
    image_name: str = Field(default="chart", description="Base filename (without extension)")


def _clamp_side(side: int) -> int:
    return max(MIN_SIDE, min(int(side), MAX_DRAWN_SIDE))


def _height_share(value: float, max_val: float) -> float:
    """The value as a share of the plot height; below the baseline at most one plot height."""
    return max(value / max_val, -1.0)


class GraphArtifactCommandTool(BaseTool):
    """Generate a very small PNG chart and return it as a Command artifact."""

    name: str = "graph_generator_command"
    description: str = "Generate a tiny bar/line chart and return a lightweight PNG artifact using Command."
    args_schema: type[BaseModel] = GraphCommandInput

    def _run(
        self,
        chart_type: str = "bar",
        labels: Optional[List[str]] = None,
        values: Optional[List[float]] = None,
        title: str = "Chart",
        width: int = 64,
        height: int = 64,
        image_name: str = "chart",
    ) -> Command:
        if not labels:
            labels = _default_labels()
        if not values:
            values = _default_values()
        if len(labels) != len(values):
            return Command(update={"result": INVALID_INPUT_TEXT})

        img_w = _clamp_side(width)
        img_h = _clamp_side(height)
        png_bytes = self._render_tiny_chart(chart_type, labels, values, img_w, img_h)

        result_text = f"Generated tiny {chart_type} chart '{title}' with {len(labels)} points as {image_name}.png"
        metadata_update = {
            "last_chart": {
                "name": f"{image_name}.png",
                "chart_type": chart_type,
                "title": title,
                "num_points": len(labels),
                "size": f"{img_w}x{img_h}",
            }
        }
        return create_artifact_command(
            result=result_text,
            artifact_data=png_bytes,
            artifact_name=f"{image_name}.png",
            artifact_description=f"Tiny {chart_type} chart: {title}",
            mime_type=MimeType.IMAGE_PNG,
            metadata_update=metadata_update,
        )

    @staticmethod
    def _render_tiny_chart(chart_type: str, labels: List[str], values: List[float], width: int, height: int) -> bytes:
        # Loaded here so that the module loads without Pillow.
        from PIL import Image, ImageDraw

        image = Image.new("RGB", (width, height), "white")
        draw = ImageDraw.Draw(image)

        margin_left = max(3, width // 12)
        margin_right = max(2, width // 20)
        margin_top = max(3, height // 12)
        margin_bottom = max(6, height // 8)
        plot_w = max(1, width - margin_left - margin_right)
        plot_h = max(1, height - margin_top - margin_bottom)
        x0, y0 = margin_left, height - margin_bottom
        x1, y1 = width - margin_right, margin_top

        draw.line([(x0, y0), (x1, y0)], fill="black", width=1)
        draw.line([(x0, y0), (x0, y1)], fill="black", width=1)

        n = len(values)
        max_val = max(values + [1.0])

        if chart_type == "bar":
            bar_spacing = plot_w / max(n, 1)
            bar_w = max(1, math.trunc(bar_spacing * 0.6))
            for i, value in enumerate(values):
                x_center = x0 + math.trunc((i + 0.5) * bar_spacing)
                bar_h = math.trunc(_height_share(value, max_val) * plot_h)
                x_left = x_center - bar_w // 2
                x_right = x_center + bar_w // 2
                y_top = y0 - bar_h
                # A negative value hangs below the baseline: the drawing layer wants top <= bottom.
                draw.rectangle([(x_left, min(y_top, y0)), (x_right, max(y_top, y0))], fill=BAR_COLOR)
        else:
            step = plot_w / max(n, 1)
            points = [
                (x0 + math.trunc((i + 0.5) * step), y0 - math.trunc(_height_share(value, max_val) * plot_h))
                for i, value in enumerate(values)
            ]
            if len(points) >= 2:
                draw.line(points, fill=LINE_COLOR, width=1)
            for px, py in points:
                draw.ellipse([(px - 1, py - 1), (px + 1, py + 1)], fill=LINE_COLOR)

        buffer = io.BytesIO()
        image.save(buffer, format="PNG", optimize=True)
        return buffer.getvalue()
