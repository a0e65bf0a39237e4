"""Client of the connector platform and generator of LangChain tools for its applications."""

from tavo_connectors.connector import TavoConnector
from tavo_connectors.tool_generator import TAVOConnectorToolGenerator
from tavo_connectors.wire import AnswerBudget, EndpointSpec, TavoConnectorError

__all__ = ["AnswerBudget", "TavoConnector", "TAVOConnectorToolGenerator", "TavoConnectorError", "EndpointSpec"]
