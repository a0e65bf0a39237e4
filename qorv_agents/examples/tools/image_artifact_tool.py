"""A tool that draws a small PNG picture and returns it as a file artifact."""

import io
from typing import Any, Dict

from langchain_core.tools import BaseTool
from pydantic import BaseModel, Field

from qorv_agents.a2a.types import MimeType
from qorv_agents.utils.artifact_helpers import create_artifact_response, create_error_response

# Metrics assumed for the text when no font can be loaded.
FALLBACK_CHAR_WIDTH = 6
FALLBACK_TEXT_HEIGHT = 11


class ImageArtifactInput(BaseModel):
    """Input schema for image artifact tool."""

    width: int = Field(default=400, description="Width of the image in pixels", ge=100, le=1000)
    height: int = Field(default=300, description="Height of the image in pixels", ge=100, le=1000)
    color: str = Field(default="blue", description="Primary color for the image")
    text: str = Field(default="Sample Image", description="Text to display on the image")
    image_name: str = Field(default="generated_image", description="Name for the generated image")


class ImageArtifactTool(BaseTool):
    """Draws a one-colour PNG with a line of white text and returns it as an artifact."""

    name: str = "image_generator"
    description: str = "Generate simple images with text and colors"
    args_schema: type[BaseModel] = ImageArtifactInput

    def _run(
        self,
        width: int = 400,
        height: int = 300,
        color: str = "blue",
        text: str = "Sample Image",
        image_name: str = "generated_image",
    ) -> Dict[str, Any] | str:
        # Pillow is optional: without it the tool answers with an error text instead of an artifact.
        try:
            from PIL import Image, ImageDraw, ImageFont
        except ImportError:
            return create_error_response("PIL (Pillow) library is not installed. Cannot generate images.")

        image = Image.new("RGB", (width, height), color=color)
        draw = ImageDraw.Draw(image)
        try:
            font = ImageFont.load_default()
        except Exception:
            font = None

        if font is not None:
            left, top, right, bottom = draw.textbbox((0, 0), text, font=font)
            text_width, text_height = right - left, bottom - top
        else:
            text_width, text_height = FALLBACK_CHAR_WIDTH * len(text), FALLBACK_TEXT_HEIGHT
        x = (width - text_width) // 2
        y = (height - text_height) // 2
        draw.text((x, y), text, fill="white", font=font)

        buffer = io.BytesIO()
        image.save(buffer, format="PNG")
        return create_artifact_response(
            result=f"I have generated a {width}x{height} {color} image with the text '{text}'.",
            artifact_data=buffer.getvalue(),
            artifact_name=f"{image_name}.png",
            artifact_description=f"Generated {width}x{height} {color} image with text: {text}",
            mime_type=MimeType.IMAGE_PNG,
        )

    async def _arun(
        self,
        width: int = 400,
        height: int = 300,
        color: str = "blue",
        text: str = "Sample Image",
        image_name: str = "generated_image",
    ) -> Dict[str, Any] | str:
        return self._run(width, height, color, text, image_name)
