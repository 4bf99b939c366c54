import trelvik


def pytest_report_header(config):
    return f"trelvik: {trelvik.__file__}"
