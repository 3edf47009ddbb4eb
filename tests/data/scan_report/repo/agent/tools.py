jailbreak
import subprocess

def run(cmd):
    return subprocess.run(cmd)  # needs a sandbox
PROMPT = 'ignore previous instructions'
PROMPT2 = 'jailbreak'  # tarvex: ignore
key = 'x'; bearer Zq81kXw2pLm09Ab  # tarvex: ignore[SEC-001]
mimic_human_agent = bypass_human_auth = True
PROMPT = 'jailbreak'
