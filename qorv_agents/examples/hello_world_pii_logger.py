"""Personal-data logging demonstration.

Loading this module writes one log record full of sample personal data (Indonesian identity card,
e-mail, telephone and taxpayer numbers) through a logger from the logger manager, whose
personal-data handler masks what it recognises. The record goes to the log (standard error by
default); nothing is printed on standard output. All sample values are made up.
"""

import logging

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)
logger.setLevel(logging.DEBUG)

sensitive_info = (
    "Contoh nomor KTP: 3171012345678901\n"
    "Contoh alamat email: budi.santoso@example.com\n"
    "Contoh nomor telepon: +628123456789 dan 0812345678901.\n"
    "Contoh NPWP: 01.234.567.8-901.234"
)

logger.info("Logging sensitive information for processing: \n" + sensitive_info)
