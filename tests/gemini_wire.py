"""A Gemini model on the wire for tests: a signed call of get_weather, then text once the call was answered."""

import base64
import json

import httpx
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.schema import ModelId

SIGNATURE = base64.b64encode(b"signed by the model").decode()


class SignedGemini:
    """Answers each request with a signed call of get_weather for `city`, or with `answer` once the call was
    answered; keeps every request's body."""

    def __init__(self, city: str = "Oslo", answer: str = "It is sunny.") -> None:
        self.city = city
        self.answer = answer
        self.bodies: list[dict] = []

    def __call__(self, request: httpx.Request) -> httpx.Response:
        body = json.loads(request.content)
        self.bodies.append(body)
        answered = any("functionResponse" in part for content in body["contents"] for part in content["parts"])
        call = {"functionCall": {"name": "get_weather", "args": {"city": self.city}}, "thoughtSignature": SIGNATURE}
        part = {"text": self.answer} if answered else call
        reply = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP"}]}
        return httpx.Response(200, json=reply)

    def sent_calls(self) -> list[dict]:
        """The function-call parts the last request sent back."""
        return [p for c in self.bodies[-1]["contents"] for p in c["parts"] if "functionCall" in p]

    def invoker(self) -> GoogleLMInvoker:
        """Gemini's model invoker, talking to this model."""
        client = httpx.AsyncClient(transport=httpx.MockTransport(self))
        return GoogleLMInvoker(ModelId.from_string("google/gemini-test"), credentials="g-key", http_client=client)
