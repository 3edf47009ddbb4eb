client.chat.create(prompt)
