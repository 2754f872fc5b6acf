"""The tray's "Quit Velomar", for scripts that start the application themselves."""
import subprocess

from tray_scenarios import click


def quit_from_tray():
    """Clicks "Quit Velomar"; False while the application's tray is not on the session bus yet."""
    try:
        click("Quit Velomar")
        return True
    except (subprocess.CalledProcessError, KeyError):
        return False
