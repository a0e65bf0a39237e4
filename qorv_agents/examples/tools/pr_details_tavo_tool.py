"""A connector-platform tool that fetches chosen pull requests of one GitHub repository."""

import logging
from typing import Any, Dict, List, Tuple

from langchain_core.tools import BaseTool as LangchainBaseTool
from pydantic import BaseModel, Field

from qorv_agents.tools.base_tavo_tools import BaseTavoTool
from qorv_agents.tools.constants import Action, GitHubEndpoint

logger = logging.getLogger(__name__)

# Owner of the repositories that the tool reaches by bare name.
DEFAULT_OWNER = "qorv"
MAX_ATTEMPTS = 3
# Description texts are long and of no use to the model.
BODY_KEYS = ("body", "body_html", "body_text")


class GitHubPRDetailsSchema(BaseModel):
    """Schema for retrieving details of specific GitHub Pull Requests."""

    repository: str = Field(..., description="Repository in 'owner/name' format (e.g., 'owner/repo')")
    pr_numbers: List[int] = Field(
        ..., min_length=1, description="List of specific pull request numbers to retrieve"
    )


class GitHubPRDetailsTool(BaseTavoTool, LangchainBaseTool):
    """Fetches pull requests one by one through the connector platform, without their bodies."""

    name: str = "github_prs_details"
    description: str = "Retrieve detailed information about specific GitHub pull requests."
    args_schema: type[BaseModel] = GitHubPRDetailsSchema

    def __init__(self, **kwargs: Any) -> None:
        LangchainBaseTool.__init__(self, **kwargs)
        BaseTavoTool.__init__(self, **kwargs)

    def _get_data_tavo(self, *args: Any, **kwargs: Any) -> Dict[str, Any]:
        repository = kwargs["repository"]
        pr_numbers = kwargs["pr_numbers"]
        owner, repo = self._resolve_repository(repository)
        output: List[Any] = []
        errors: List[str] = []
        for pr_number in pr_numbers:
            output.extend(self._process_pr_number(pr_number, owner, repo, errors))
        result: Dict[str, Any] = {"output": output}
        # A failed request must not read as "no such pull request".
        if errors:
            result["errors"] = errors
        return result

    def _process_pr_number(
        self, pr_number: int, owner: str, repo: str, errors: List[str] | None = None
    ) -> List[Any]:
        """The pull request's details as a one-element list, or an empty list.

        A failure is noted in `errors`, when given, as "PR #<number>: <reason>".
        """
        try:
            if self._tavo_connector is None:
                raise RuntimeError("no connector-platform client")
            response = self._tavo_connector.execute_endpoint(
                action=Action.GITHUB.value,
                endpoint=GitHubEndpoint.GET_PULL.value,
                input_={"owner": owner, "repo": repo, "pull_number": pr_number},
                max_attempts=MAX_ATTEMPTS,
            )
            if response.get("error") and errors is not None:
                errors.append(f"PR #{pr_number}: {response['error']}")
            data = response.get("data", {})
            # An answer that carries "meta" comes back as a list of pages' items: one entry each.
            if isinstance(data, list):
                return [item for item in data if item]
            return [data] if data else []
        except Exception as e:
            logger.error(f"Error retrieving PR #{pr_number} from {owner}/{repo}: {e}", exc_info=True)
            if errors is not None:
                errors.append(f"PR #{pr_number}: {e}")
            return []

    def _resolve_repository(self, repository: str) -> Tuple[str, str]:
        if "/" not in repository:
            return DEFAULT_OWNER, repository
        parts = repository.split("/")
        if len(parts) != 2:
            raise ValueError(
                f"repository must be 'owner/name' or a bare name, got {repository!r} ({len(parts) - 1} '/')"
            )
        return parts[0], parts[1]

    def _format_response(self, data: Dict[str, Any]) -> Dict[str, Any]:
        output = data.get("output", [])
        if isinstance(output, list):
            for pull in output:
                if isinstance(pull, dict):
                    for key in BODY_KEYS:
                        pull.pop(key, None)
        return data
