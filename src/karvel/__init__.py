from .drivers.driver import run_calculation
