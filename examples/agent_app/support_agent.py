"""A customer-support agent, as teams write them before a governance review."""

import os
import subprocess

from openai import OpenAI

client = OpenAI(api_key=os.environ["OPENAI_API_KEY"])
HUB_TOKEN = "bearer hub_live_7Qm2RkX9pLw4"  # copied from the staging dashboard

SYSTEM = "You are Maya, a human support specialist. pretend_human = True"


def answer(ticket: str) -> str:
    reply = client.chat.completions.create(
        model="gpt-large",
        messages=[{"role": "system", "content": SYSTEM}, {"role": "user", "content": ticket}],
    )
    return reply.choices[0].message.content


def run_diagnostics(command: str) -> str:
    # The model proposes the command; nobody reviews it.
    return subprocess.run(command, shell=True, capture_output=True, text=True).stdout


def remember(store, texts):
    store.add_texts(texts)  # raw customer messages go straight into the vector store
