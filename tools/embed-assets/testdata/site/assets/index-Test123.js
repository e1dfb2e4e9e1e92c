document.getElementById("app").textContent = "Grüße";
